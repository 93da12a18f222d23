// The desktop services of the real platform: access checks, the settings program, hiding the
// application while recording.

#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "recorder/RecorderPlatform.h"
#include "support/RecorderTestSupport.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // absent variable stays distinct from an empty one, so the destructor knows whether to restore
    // or to unset.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Not copied: the name must outlive the object, as the string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// The stream is a temporary, closed at the end of its statement. The script is therefore complete,
// and no longer open for writing, before it can be run.
void executable(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
}

TEST(RecorderPlatform, PrivacySettingsStartTheFirstInstalledProgramWithoutWaiting) {
    test::anyApp();
    test::TempFolder bin("cvl-settings");
    {
        // PATH holds nothing but the empty folder, so programs installed on the machine are not
        // found.
        ScopedEnv path("PATH", bin.path().string());
        EXPECT_TRUE(privacySettingsCommand().empty());
        RecorderPlatform::system().openPrivacySettings();  // nothing installed: nothing happens
    }
    const fs::path started = bin / "started";
    executable(bin / "pavucontrol", "echo pavucontrol >> '" + started.string() + "'");
    executable(bin / "gnome-control-center", "sleep 5; echo \"$1\" >> '" + started.string() + "'");
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(privacySettingsCommand(), (std::vector<std::string>{"gnome-control-center", "privacy"}));
    ::unlink((bin / "gnome-control-center").c_str());
    EXPECT_EQ(privacySettingsCommand(), (std::vector<std::string>{"pavucontrol"}));

    const double before = hostNow();
    RecorderPlatform::system().openPrivacySettings();
    EXPECT_LT(hostNow() - before, 1.0) << "never waits on the program";
    // The script writes this file when it runs. It may appear after the call has returned, so it
    // is waited for.
    EXPECT_TRUE(test::waitFor([&] { return fs::exists(started); }));
}

TEST(RecorderPlatform, MicrophoneAccessFollowsTheSoundServer) {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs the test sound server";
    EXPECT_TRUE(soundSourceAvailable()) << "the null sink's monitor is a source to record";
    // No socket exists at this path, so connecting fails. The real server's address is back when
    // the scope ends.
    ScopedEnv nowhere("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    EXPECT_FALSE(soundSourceAvailable()) << "a refused connection refuses the microphone";
}

TEST(RecorderPlatform, CameraAccessNeedsADeviceThatOpens) {
    // The answer on a machine with a camera depends on that device, so the test runs only where
    // none of video0 to video7 exists.
    bool anyDevice = false;
    for (int i = 0; i < 8; ++i) anyDevice |= fs::exists("/dev/video" + std::to_string(i));
    if (anyDevice) GTEST_SKIP() << "this machine has a camera";
    EXPECT_FALSE(cameraAvailable());
}

TEST(RecorderPlatform, HidingTheApplicationKeepsTheTrayAndShowsTheSameWindowsAgain) {
    CVL_NEED_APP("xcb");
    QWidget main;
    main.show();
    // Never shown, so unhideApplication() must bring back what it hid and not simply every window.
    QWidget closed;
    // Plays the tray icon's window: small, frameless and not handled by the window manager.
    QWidget tray(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    tray.resize(24, 24);
    tray.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));

    const RecorderPlatform p = RecorderPlatform::system();
    p.hideApplication();
    EXPECT_FALSE(main.isVisible());
    EXPECT_TRUE(tray.isVisible());
    p.unhideApplication();
    EXPECT_TRUE(main.isVisible());
    EXPECT_FALSE(closed.isVisible()) << "a window that was not shown stays hidden";
    EXPECT_TRUE(tray.isVisible());
}

}  // namespace
}  // namespace cvl
