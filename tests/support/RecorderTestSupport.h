#pragma once
// Shared pieces of the recorder tests: the one QApplication of the process, a store in a private
// folder, a scripted capture for the paths a real capture cannot be made to take on demand, and
// small movies made with ffmpeg.

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "platform/HostClock.h"
#include "recorder/Recorder.h"
#include "recorder/RecorderPlatform.h"
#include "store/ProjectStore.h"
#include "support/TempFolder.h"

// Readable failures for texts.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace cvl::test {

// The process's QApplication on `platform` ("xcb" or "offscreen"). Each test runs in a process of
// its own under ctest; a test that needs the other platform than the process already has skips.
inline bool ensureApp(const char* platform) {
    if (QCoreApplication::instance() == nullptr) {
        if (std::string(platform) == "xcb" && std::getenv("DISPLAY") == nullptr) return false;
        qputenv("QT_QPA_PLATFORM", platform);
        static int argc = 1;
        static char name[] = "cvl_recorder_tests";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);  // kept for the life of the process
        QApplication::setApplicationName(QStringLiteral("CorvellaRecorderTests"));
        (void)app;
    }
    return QGuiApplication::platformName() == QLatin1String(platform);
}

// Whatever application the process has, else one on xcb when there is a display, else offscreen.
inline void anyApp() {
    if (QCoreApplication::instance() == nullptr) ensureApp(std::getenv("DISPLAY") ? "xcb" : "offscreen");
}

#define CVL_NEED_APP(platform)                                                                             \
    do {                                                                                                   \
        if (!::cvl::test::ensureApp(platform))                                                             \
            GTEST_SKIP() << "needs the " << platform << " platform (and DISPLAY for xcb) in this process"; \
    } while (0)

inline int run(const std::string& command) { return std::system(command.c_str()); }

inline bool haveTool(const char* tool) { return run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// A movie of `frames` frames at 60 per second (H.264 in QuickTime).
inline bool writeMovie(const std::filesystem::path& to, int frames, int width = 320, int height = 240) {
    return run("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) +
               ":rate=60 -frames:v " + std::to_string(frames) + " -c:v libx264 -pix_fmt yuv420p '" + to.string() +
               "'") == 0;
}

// A capture that does what its script says, for the start and stop paths a live capture cannot be
// made to take on demand. It writes its movie at stop.
struct CaptureScript {
    std::optional<std::string> startError;                    // the capture does not start
    bool firstFrame = true;                                   // a first frame arrives at the start
    std::function<void(const std::filesystem::path&)> movie;  // writes the movie at stop
    bool completed = true;
    std::optional<std::string> notice;
};

class ScriptedCapture final : public RecordingCapture {
public:
    ScriptedCapture(std::filesystem::path path, CaptureScript script)
        : path_(std::move(path)), script_(std::move(script)) {}
    ~ScriptedCapture() override {
        if (worker_.joinable()) worker_.join();
    }

    const std::filesystem::path& path() const override { return path_; }
    void start(const ContentFilter& filter, const StreamConfiguration& configuration, StartDone done) override {
        filter_ = filter;
        configuration_ = configuration;
        startedAt = hostNow();
        // Answers from a thread of its own, as the real capture does.
        worker_ = std::thread([this, done] {
            if (script_.startError) {
                done(MediaError(MediaError::Kind::noDevice, *script_.startError));
                return;
            }
            if (script_.firstFrame && onFirstFrame) onFirstFrame(hostNow());
            done(std::nullopt);
        });
    }
    void stop(StopDone done) override {
        if (worker_.joinable()) worker_.join();
        if (script_.movie) script_.movie(path_);
        worker_ = std::thread([this, done] { done(CaptureStopResult{script_.completed, script_.notice}); });
    }
    // The system ends the capture.
    void endByItself(std::optional<std::string> error) {
        if (onStop) onStop(error ? std::optional(MediaError(MediaError::Kind::deviceStopped, *error)) : std::nullopt);
    }

    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::atomic<double> startedAt{0};

private:
    std::filesystem::path path_;
    CaptureScript script_;
    std::thread worker_;
};

// One display 1920 x 1080 and one window, for starts that never reach the X server.
inline ShareableContent fakeContent() {
    ShareableContent c;
    CapturableDisplay d;
    d.displayID = 77;
    d.name = "FAKE-1";
    d.frame = {0, 0, 1920, 1080};
    d.width = 1920;
    d.height = 1080;
    d.primary = true;
    c.displays.push_back(d);
    CapturableWindow w;
    w.windowID = 0x400001;
    w.title = "Editor";
    w.owningApplication = CapturableApplication{"Editor", "Editor", 42};
    w.frame = {100, 100, 600, 400};
    w.isOnScreen = true;
    c.windows.push_back(w);
    return c;
}

inline QCoro::Task<std::optional<ScreenRect>> answerNow(std::optional<ScreenRect> area) { co_return area; }

// A platform that reaches neither the X server nor devices: fake content, access given, a scripted
// capture, and counters for hiding, unhiding and the main window.
struct FakeDesktop {
    CaptureScript script;
    ShareableContent content = fakeContent();
    bool listingFails = false;
    bool microphone = true;
    bool camera = true;
    std::optional<std::string> captureCannotBeMade;
    ScriptedCapture* capture = nullptr;  // the last one made; owned by the recorder
    int hidden = 0, unhidden = 0, mainWindowShown = 0, privacyOpened = 0;
    std::optional<ScreenRect> picked;
    // Bytes free on the projects' file system, as the recorder is told.
    std::atomic<std::uintmax_t> freeBytes{std::uintmax_t{1} << 40};

    RecorderPlatform platform() {
        RecorderPlatform p;
        p.listContent = [this] {
            if (listingFails) throw MediaError(MediaError::Kind::noDevice, "cannot open display");
            return content;
        };
        p.bundleIdentifier = [] { return std::optional<std::string>("Corvella"); };
        p.microphoneAccess = [this] { return microphone; };
        p.cameraAccess = [this] { return camera; };
        p.makeCapture = [this](const std::filesystem::path& path, int, int, bool,
                               bool) -> std::unique_ptr<RecordingCapture> {
            if (captureCannotBeMade) throw MediaError(MediaError::Kind::cannotWrite, *captureCannotBeMade);
            auto c = std::make_unique<ScriptedCapture>(path, script);
            capture = c.get();
            return c;
        };
        p.makeWebcam = nullptr;
        p.pickArea = [this](std::uint32_t) { return answerNow(picked); };
        p.hideApplication = [this] { ++hidden; };
        p.unhideApplication = [this] { ++unhidden; };
        p.showMainWindow = [this] { ++mainWindowShown; };
        p.openPrivacySettings = [this] { ++privacyOpened; };
        p.freeSpace = [this](const std::filesystem::path&) { return std::optional<std::uintmax_t>(freeBytes.load()); };
        return p;
    }
};

// Runs a detached controller operation and waits (through the event loop) until `done` holds.
inline bool waitFor(const std::function<bool()>& done, int ms = 5000) { return QTest::qWaitFor(done, ms); }

inline std::size_t entries(const std::filesystem::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

}  // namespace cvl::test
