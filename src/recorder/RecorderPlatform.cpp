#include "recorder/RecorderPlatform.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>

#include <chrono>

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <vector>

#include "capture/CaptureSession.h"
#include "capture/WebcamRecorder.h"
#include "platform/Camera.h"
#include "platform/Sound.h"
#include "platform/UnmapWatch.h"
#include "recorder/AreaPicker.h"
#include "ui/MainWindowOpener.h"

namespace cvl {

namespace {

class SessionCapture final : public RecordingCapture {
public:
    SessionCapture(const std::filesystem::path& path, int width, int height, bool systemAudio, bool microphone)
        : session_(path, width, height, systemAudio, microphone) {}

    const std::filesystem::path& path() const override { return session_.path(); }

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

// The windows hidden for the length of a recording, each with where it was, shown again at its end
// where the user left it.
struct HiddenWindow {
    QPointer<QWidget> widget;
    QPoint position;  // of the window's contents, inside the window manager's frame
    QSize size;
    Qt::WindowStates states;
};

std::vector<HiddenWindow>& hiddenWindows() {
    static std::vector<HiddenWindow> windows;
    return windows;
}

// Made just before the windows are hidden, waited on by waitUntilApplicationHidden.
std::unique_ptr<UnmapWatch>& pendingWatch() {
    static std::unique_ptr<UnmapWatch> watch;
    return watch;
}

// The tray icon is a window of ours kept away from the window manager; it stays while recording.
bool isTrayIcon(const QWidget* w) {
    return w->windowFlags() & (Qt::BypassWindowManagerHint | Qt::X11BypassWindowManagerHint);
}

void hideApplicationWindows() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    std::vector<QWidget*> hiding;
    // Every native top-level window of ours is watched: also those hidden a moment ago (the sheet,
    // the countdown), which the X server may not have taken off the screen yet.
    std::vector<std::uint32_t> watched;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->windowType() == Qt::Desktop) continue;
        if (w->isVisible()) {
            if (isTrayIcon(w)) continue;
            hiding.push_back(w);
        }
        if (const WId id = w->internalWinId()) watched.push_back(static_cast<std::uint32_t>(id));
    }
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        try {
            pendingWatch() = std::make_unique<UnmapWatch>(watched);
        } catch (const std::exception&) {
            pendingWatch().reset();
        }
    }
    for (QWidget* w : hiding) {
        hiddenWindows().push_back({w, w->geometry().topLeft(), w->size(), w->windowState()});
        w->hide();
    }
}

void waitUntilApplicationHidden() {
    std::unique_ptr<UnmapWatch> watch = std::exchange(pendingWatch(), nullptr);
    // A window manager that keeps a frame up gets this long before the capture starts anyway.
    if (watch) watch->wait(std::chrono::milliseconds(1000));
}

// Windows of ours that Qt has hidden and the X server may still show.
std::vector<std::uint32_t> closedWindows() {
    std::vector<std::uint32_t> ids;
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return ids;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible() || w->windowType() == Qt::Desktop) continue;
        if (const WId id = w->internalWinId()) ids.push_back(static_cast<std::uint32_t>(id));
    }
    return ids;
}

void unhideApplicationWindows() {
    auto windows = std::exchange(hiddenWindows(), {});
    for (const auto& [w, position, size, states] : windows) {
        if (!w) continue;
        // Shown again where it was: a window shown anew is placed by the window manager otherwise.
        if (!(states & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
            w->resize(size);
            // Through the native window: QWidget::move sends nothing for a position it believes
            // unchanged, and a window the window manager placed would be placed again.
            if (QWindow* native = w->windowHandle()) native->setPosition(position);
        }
        w->show();
    }
}

}  // namespace

std::unique_ptr<RecordingCapture> makeSessionCapture(const std::filesystem::path& path, int width, int height,
                                                     bool systemAudio, bool microphone) {
    return std::make_unique<SessionCapture>(path, width, height, systemAudio, microphone);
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

bool cameraPresent() {
    if (defaultVideoCamera()) return true;
    // A node this user may not open cannot be asked whether it captures video; it may be a camera
    // that is not allowed, which is not the same as none.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) != 0) continue;
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EBUSY)) return true;
        if (fd >= 0) ::close(fd);
    }
    return false;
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
    p.cameraExists = &cameraPresent;
    p.makeCapture = &makeSessionCapture;
    p.makeWebcam = [] { return std::make_unique<WebcamRecorder>(); };
    p.pickArea = [](std::uint32_t displayID) { return AreaPicker::pick(displayID); };
    p.hideApplication = &hideApplicationWindows;
    p.waitUntilHidden = &waitUntilApplicationHidden;
    p.watchClosedWindows = []() -> std::function<void()> {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) return [] {};
        try {
            auto watch = std::make_shared<UnmapWatch>(closedWindows());
            return [watch] { watch->wait(std::chrono::milliseconds(500)); };
        } catch (const std::exception&) {
            return [] {};
        }
    };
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
