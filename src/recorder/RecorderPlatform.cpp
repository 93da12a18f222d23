#include "recorder/RecorderPlatform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "capture/CaptureSession.h"
#include "capture/WebcamRecorder.h"
#include "platform/Camera.h"
#include "platform/Sound.h"
#include "recorder/AreaPicker.h"
#include "ui/MainWindowOpener.h"

namespace cvl {

namespace {

class SessionCapture final : public RecordingCapture {
public:
    SessionCapture(const std::filesystem::path& url, int width, int height, bool systemAudio, bool microphone)
        : session_(url, width, height, systemAudio, microphone) {}

    const std::filesystem::path& url() const override { return session_.url(); }

    void start(const ContentFilter& filter, const StreamConfiguration& configuration, StartDone done) override {
        session_.onFirstFrame = onFirstFrame;
        session_.onStop = onStop;
        session_.start(filter, configuration, std::move(done));
    }

    void stop(StopDone done) override {
        session_.stop([this, done = std::move(done)](bool completed) {
            done(CaptureStopResult{completed, session_.notice()});
        });
    }

private:
    CaptureSession session_;
};

// The windows hidden for the length of a recording, shown again at its end.
std::vector<QPointer<QWidget>>& hiddenWindows() {
    static std::vector<QPointer<QWidget>> windows;
    return windows;
}

void hideApplicationWindows() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowType() == Qt::Desktop) continue;
        // The tray stays: on X11 its icon is a window of ours kept away from the window manager.
        if (w->windowFlags() & (Qt::BypassWindowManagerHint | Qt::X11BypassWindowManagerHint)) continue;
        hiddenWindows().emplace_back(w);
        w->hide();
    }
}

void unhideApplicationWindows() {
    auto windows = std::exchange(hiddenWindows(), {});
    for (const auto& w : windows) {
        if (w) w->show();
    }
}

}  // namespace

std::unique_ptr<RecordingCapture> makeSessionCapture(const std::filesystem::path& url, int width, int height,
                                                     bool systemAudio, bool microphone) {
    return std::make_unique<SessionCapture>(url, width, height, systemAudio, microphone);
}

bool soundSourceAvailable() {
    try {
        SoundCapture probe(
            SoundSource::microphone, 48000, 1, [](const SampleBuffer&) {}, [](const MediaError&) {});
        probe.start();
        probe.stop();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool cameraAvailable() {
    const std::optional<CameraSource> camera = defaultVideoCamera();
    if (!camera) return false;
    // Opening the node is what fails for a camera the user may not use (EACCES) or that another
    // program holds (EBUSY).
    const int fd = ::open(camera->url.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::vector<std::string> privacySettingsCommand() {
    const std::vector<std::vector<std::string>> candidates = {
        {"gnome-control-center", "privacy"},
        {"systemsettings", "kcm_pulseaudio"},
        {"systemsettings5", "kcm_pulseaudio"},
        {"xfce4-settings-manager"},
        {"pavucontrol"},
    };
    for (const auto& c : candidates) {
        if (!QStandardPaths::findExecutable(QString::fromStdString(c.front())).isEmpty()) return c;
    }
    return {};
}

RecorderPlatform RecorderPlatform::system() {
    RecorderPlatform p;
    p.listContent = [] { return getShareableContent(true, true); };
    p.bundleIdentifier = []() -> std::optional<std::string> {
        const QString name = QCoreApplication::applicationName();
        if (name.isEmpty()) return std::nullopt;
        return name.toStdString();
    };
    p.microphoneAccess = &soundSourceAvailable;
    p.cameraAccess = &cameraAvailable;
    p.makeCapture = &makeSessionCapture;
    p.makeWebcam = [] { return std::make_unique<WebcamRecorder>(); };
    p.pickArea = [](std::uint32_t displayID) { return AreaPicker::pick(displayID); };
    p.hideApplication = &hideApplicationWindows;
    p.unhideApplication = &unhideApplicationWindows;
    p.showMainWindow = [] {
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) MainWindowOpener::show();
    };
    p.openPrivacySettings = [] {
        const std::vector<std::string> command = privacySettingsCommand();
        if (command.empty()) return;
        QStringList arguments;
        for (std::size_t i = 1; i < command.size(); ++i) arguments << QString::fromStdString(command[i]);
        QProcess::startDetached(QString::fromStdString(command.front()), arguments);
    };
    p.freeSpace = [](const std::filesystem::path& folder) -> std::optional<std::uintmax_t> {
        std::error_code ec;
        const std::filesystem::space_info space = std::filesystem::space(folder, ec);
        if (ec) return std::nullopt;
        return space.available;
    };
    return p;
}

}  // namespace cvl
