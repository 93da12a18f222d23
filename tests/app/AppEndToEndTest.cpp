// The real application in a private desktop: the hot key, the sheet, a recording with clicks, the
// project in the library and the editor, an export, and the ways to quit.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "app/Application.h"
#include "app/DesktopSession.h"
#include "model/ProjectJson.h"
#include "platform/HotKey.h"
#include "support/Ffprobe.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

const std::string kIdleItem = "New recording…   Ctrl+Alt+Super+R";

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<std::filesystem::path> projectFolders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
        if (e.is_directory()) folders.push_back(e.path());
    }
    return folders;
}

std::optional<Project> readProject(const std::filesystem::path& folder) {
    std::ifstream in(folder / "project.json");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        return decodeProject(text.str());
    } catch (...) {
        return std::nullopt;
    }
}

class Application : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveXdotool()) GTEST_SKIP() << "needs xdotool";
        if (!std::filesystem::exists(std::string(CVL_BINARY_DIR) + "/bin/corvella")) GTEST_SKIP() << "no corvella";
        desktop = std::make_unique<test::DesktopSession>();
        if (!desktop->ok()) GTEST_SKIP() << "no private desktop (Xvfb, openbox)";
        if (!desktop->hasTray()) GTEST_SKIP() << "needs trayer for the system tray";
        target.emplace(300, 200, 640, 400, "Click target");
        target->fill(0xff3060a0);
        app = desktop->startApp();
        probe = std::make_unique<test::ProbeClient>(desktop->probeSocket());
        ASSERT_EQ(probe->until("shown main", "yes", 30s), "yes") << "the main window did not appear";
    }

    void TearDown() override {
        if (HasFailure() && desktop) std::cerr << "--- application output:\n" << desktop->appLogText() << "\n";
        probe.reset();
        app.reset();
        target.reset();
        desktop.reset();
    }

    // From the hot key to a running recording without countdown.
    void startRecording() {
        ASSERT_EQ(probe->ask("text tray-first"), kIdleItem);
        ASSERT_TRUE(desktop->run("xdotool key ctrl+alt+super+r"));
        ASSERT_EQ(probe->until("shown startRecording", "yes"), "yes") << "the hot key did not open the sheet";
        ASSERT_EQ(probe->ask("choose countdownPicker None"), "ok");
        // Without a sound server the recording is made without sound.
        if (std::getenv("PULSE_SERVER") == nullptr) {
            if (probe->ask("property microphoneToggle checked") == "true") probe->ask("click microphoneToggle");
            if (probe->ask("property systemSoundToggle checked") == "true") probe->ask("click systemSoundToggle");
        }
        ASSERT_EQ(probe->until("property startRecording enabled", "true"), "true");
        ASSERT_EQ(probe->ask("click startRecording"), "ok");
        ASSERT_TRUE(startsWith(
            probe->untilTrue("text tray-first", [](const std::string& r) { return startsWith(r, "Stop recording ("); }),
            "Stop recording ("))
            << "the recording did not start: " << probe->ask("text recording-message");
    }

    void clickTarget() {
        for (auto [x, y] : {std::pair{420, 300}, std::pair{700, 420}, std::pair{430, 310}}) {
            ASSERT_TRUE(desktop->run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)));
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(desktop->run("xdotool click 1"));
            std::this_thread::sleep_for(400ms);
        }
    }

    std::unique_ptr<test::DesktopSession> desktop;
    std::optional<test::XTestWindow> target;
    std::unique_ptr<test::Child> app;
    std::unique_ptr<test::ProbeClient> probe;
};

TEST_F(Application, RecordsWithTheHotKeyEditsExportsAndQuits) {
    startRecording();
    clickTarget();
    ASSERT_TRUE(desktop->run("xdotool key ctrl+alt+super+r"));
    ASSERT_EQ(probe->until("text tray-first", kIdleItem, 60s), kIdleItem);
    ASSERT_EQ(probe->until("shown main", "yes"), "yes");

    // The project: saved, first in the list, selected, open in the editor, with automatic zooms.
    auto folders = projectFolders(desktop->projects());
    ASSERT_EQ(folders.size(), 1u);
    // The store writes project files on a thread of its own, a moment after the list shows them.
    std::optional<Project> saved;
    for (int i = 0; i < 100 && !saved; ++i) {
        saved = readProject(folders[0]);
        if (!saved) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(std::filesystem::exists(folders[0] / "screen.mov"));
    EXPECT_GE(saved->meta.clicks.size(), 3u);
    EXPECT_FALSE(saved->edit.zooms.empty());
    EXPECT_EQ(probe->until("selection project-list", "0 " + saved->name), "0 " + saved->name);
    EXPECT_EQ(probe->until("shown editor", "yes"), "yes");

    // Export from the export panel to MP4.
    ASSERT_EQ(probe->until("click tab-export", "ok"), "ok");
    const auto exported = desktop->dataHome() / "Exported.mp4";
    ASSERT_EQ(probe->until("click export", "ok"), "ok");
    ASSERT_EQ(probe->until("shown export-save-dialog", "yes"), "yes");
    ASSERT_EQ(probe->ask("save " + exported.string()), "ok");
    ASSERT_EQ(probe->until("shown export-done", "yes", 120s), "yes") << probe->ask("text export-error");
    ASSERT_TRUE(std::filesystem::exists(exported))
        << probe->ask("text export-done") << " / " << probe->ask("text export-summary");
    auto streams = test::probeMovie(exported);
    EXPECT_EQ(test::countStreams(streams, "video"), 1);
    auto video = test::ffprobeVideo(exported);
    EXPECT_EQ(video["codec_name"], "h264");

    // Ctrl+Q in the main window ends the process and leaves the project whole.
    ASSERT_TRUE(desktop->run("xdotool windowactivate --sync " + probe->ask("winid main")));
    ASSERT_TRUE(desktop->run("xdotool key ctrl+q"));
    auto status = app->wait(20s);
    ASSERT_TRUE(status.has_value()) << "Ctrl+Q did not end the application";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::optional<Project> after = readProject(folders[0]);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->id, saved->id);
    EXPECT_EQ(after->meta.clicks.size(), saved->meta.clicks.size());
}

TEST_F(Application, QuitFromTheTrayDuringARecordingSavesItFirst) {
    startRecording();
    clickTarget();
    ASSERT_EQ(probe->ask("click tray-quit"), "ok");
    auto status = app->wait(60s);
    ASSERT_TRUE(status.has_value()) << "Quit Corvella did not end the application";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    auto folders = projectFolders(desktop->projects());
    ASSERT_EQ(folders.size(), 1u);
    std::optional<Project> saved = readProject(folders[0]);
    ASSERT_TRUE(saved.has_value()) << "the recording was not saved as a project";
    EXPECT_GT(saved->meta.duration, 0.5);
}

TEST_F(Application, ASecondStartShowsTheRunningOneAndEnds) {
    // Closed as a user closes it: through the window manager (Alt+F4 in openbox).
    ASSERT_TRUE(desktop->run("xdotool windowactivate --sync " + probe->ask("winid main")));
    ASSERT_TRUE(desktop->run("xdotool key alt+F4"));
    ASSERT_EQ(probe->until("shown main", "no"), "no");
    auto second = desktop->startApp();
    auto status = second->wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(probe->until("shown main", "yes"), "yes");
    EXPECT_TRUE(app->running());
    // SIGTERM passes the quit rule: idle, so the process ends at once.
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait(20s).has_value());
}

TEST(ApplicationHotKey, HeldByAnotherProgramTheApplicationRunsWithoutItAndSaysSo) {
    if (!std::filesystem::exists(std::string(CVL_BINARY_DIR) + "/bin/corvella")) GTEST_SKIP() << "no corvella";
    test::DesktopSession desktop;
    if (!desktop.ok()) GTEST_SKIP() << "no private desktop (Xvfb, openbox)";
    HotKeyService other(desktop.x().display());
    ASSERT_TRUE(other.registerHotKey('r', kHotKeyControl | kHotKeyAlt | kHotKeySuper, HotKeyId{1}));

    auto app = desktop.startApp();
    test::ProbeClient probe(desktop.probeSocket());
    ASSERT_EQ(probe.until("shown main", "yes", 30s), "yes");
    EXPECT_EQ(probe.until("text recording-message", cvl::Application::hotKeyTakenMessage()),
              cvl::Application::hotKeyTakenMessage());
    EXPECT_TRUE(app->running());
    // The other ways to record still work.
    ASSERT_EQ(probe.ask("click new-recording"), "ok");
    EXPECT_EQ(probe.until("shown startRecording", "yes"), "yes");
}

}  // namespace
}  // namespace cvl
