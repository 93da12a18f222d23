#include "app/QuitRule.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <QPointer>

#include <QCoroSignal>

#include "recorder/Recorder.h"

namespace cvl {

QuitRule::QuitRule(Recorder& recorder, std::function<void()> quitNow, QObject* parent)
    : QObject(parent), recorder_(recorder), quitNow_(std::move(quitNow)) {}

void QuitRule::request() {
    if (pending_) return;
    const RecorderPhase phase = recorder_.phase();
    if (phase.isRecording()) {
        pending_ = true;
        stopThenQuit();
    } else if (phase.isFinishing()) {
        pending_ = true;
        waitThenQuit();
    } else {
        if (phase.isCountdown()) dropUnstartedRecording();
        quitNow_();
    }
}

void QuitRule::dropUnstartedRecording() {
    // The countdown ends with the process and never becomes a recording; the folder prepared for
    // it holds no project and would stay behind unseen.
    std::optional<std::filesystem::path> folder = recorder_.recordingFolder();
    if (!folder || std::filesystem::exists(*folder / "project.json")) return;
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
}

QCoro::Task<> QuitRule::stopThenQuit() {
    QPointer<QuitRule> self(this);
    co_await recorder_.stop();
    if (!self) co_return;
    // stop() ends in idle; should another stop have been saving meanwhile, wait for it as well.
    co_await waitThenQuit();
}

QCoro::Task<> QuitRule::waitThenQuit() {
    QPointer<QuitRule> self(this);
    while (recorder_.phase().isFinishing()) {
        auto changed = qCoro(&recorder_, &Recorder::phaseChanged);
        co_await changed;
        if (!self) co_return;
    }
    pending_ = false;
    quitNow_();
}

}  // namespace cvl
