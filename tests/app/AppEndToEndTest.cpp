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
#include "support/TestTone.h"

#include <random>

namespace cvl {
namespace {

using namespace std::chrono_literals;

// The tray's first entry while nothing is being recorded. Tests compare it whole, and its return
// after a recording tells them that the recording has been dealt with.
const std::string kIdleItem = "New recording…   Ctrl+Alt+Super+R";

// Searching backwards from position 0 can match only at the very start, so the rest of a long text
// is not scanned.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A root that does not exist gives an empty list through the error code. The order of the folders
// is unspecified, so callers check that there is exactly one before they take the first.
std::vector<std::filesystem::path> projectFolders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
        if (e.is_directory()) folders.push_back(e.path());
    }
    return folders;
}

// A file that is absent and one that does not decode both give nothing, so a caller can simply ask
// again while the project is still being written.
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

// The window ids of an xprop WINDOW list ("… # 0x400005, 0x600003"), in order.
std::vector<unsigned long> windowList(const std::string& xprop) {
    // The ids are hexadecimal and each item may start with a blank, which stoul skips along with
    // the 0x: "# 0x400005, 0x600003" gives two numbers. A text without a hash sign gives an empty
    // list.
    std::vector<unsigned long> ids;
    const auto hash = xprop.find('#');
    if (hash == std::string::npos) return ids;
    std::istringstream in(xprop.substr(hash + 1));
    std::string item;
    while (std::getline(in, item, ',')) ids.push_back(std::stoul(item, nullptr, 16));
    return ids;
}

// Listens on the root window for startup-notification messages, as a launcher does, and gives the
// whole texts that arrived (pieces of 20 bytes joined up to their NUL).
class StartupMessages {
public:
    // Startup messages are sent to the root window under the property-change mask, so selecting
    // that mask is what makes them arrive. The object has to exist before the launch it is to
    // observe, because earlier events are not delivered later.
    explicit StartupMessages(const std::string& display) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
        begin_ = atom("_NET_STARTUP_INFO_BEGIN");
        more_ = atom("_NET_STARTUP_INFO");
        xcb_flush(conn_);
    }
    ~StartupMessages() { xcb_disconnect(conn_); }

    // Waits up to `timeout` for a message that contains `part`; every message received so far.
    std::vector<std::string> until(const std::string& part, std::chrono::milliseconds timeout) {
        // The limit is on the steady clock, so a change of the system time cannot stretch or cut
        // the wait. Running out of time is no error here: the caller gets what has arrived and
        // judges it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto found = [&] {
            for (const auto& m : done_)
                if (m.find(part) != std::string::npos) return true;
            return false;
        };
        while (!found() && std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* event = xcb_poll_for_event(conn_);
            if (event == nullptr) {
                // Polling does not block, which lets the loop notice the deadline even when no
                // event ever comes.
                std::this_thread::sleep_for(20ms);
                continue;
            }
            // The top bit of the type marks events sent by another client. It is masked off, or
            // these messages would not be recognised.
            if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (m->format == 8 && (m->type == begin_ || m->type == more_)) {
                    // Pieces are collected per window named in the message, so two launches that
                    // send at the same time do not mix their texts. A begin message drops any
                    // unfinished text of that window.
                    std::string& text = pending_[m->window];
                    if (m->type == begin_) text.clear();
                    const char* bytes = reinterpret_cast<const char*>(m->data.data8);
                    // A full piece has no NUL, hence the bounded length. A text of 45 bytes comes
                    // as 20, 20 and 5, and the short piece closes it; a text of exactly 40 bytes
                    // needs a third piece with nothing but the NUL.
                    const std::size_t n = strnlen(bytes, 20);
                    text.append(bytes, n);
                    // The exchange hands over the finished text and leaves an empty one for the
                    // window's next message.
                    if (n < 20) done_.push_back(std::exchange(text, {}));
                }
            }
            std::free(event);
        }
        return done_;
    }

private:
    xcb_atom_t atom(const char* name) {
        // The 0 asks the server to create the atom if nobody has used the name yet, so the
        // listener can be set up before any program has sent such a message.
        auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }

    xcb_connection_t* conn_;
    xcb_window_t root_;
    xcb_atom_t begin_ = XCB_ATOM_NONE;
    xcb_atom_t more_ = XCB_ATOM_NONE;
    std::map<xcb_window_t, std::string> pending_;
    std::vector<std::string> done_;
};

// A private desktop with a click target and the running application, made afresh for each test.
// Inside this namespace the fixture hides the program's own class of the same name, which tests
// therefore write as cvl::Application.
class Application : public ::testing::Test {
protected:
    // Each skip returns at once and the test body does not run, but TearDown still does, so the
    // members may be empty there. The desktop comes first because the target, the application and
    // the probe all need it.
    void SetUp() override {
        if (!test::haveXdotool()) GTEST_SKIP() << "needs xdotool";
        if (!std::filesystem::exists(std::string(CVL_BINARY_DIR) + "/bin/corvella")) GTEST_SKIP() << "no corvella";
        desktop = std::make_unique<test::DesktopSession>();
        if (!desktop->ok()) GTEST_SKIP() << "no private desktop (Xvfb, openbox)";
        if (!desktop->hasTray()) GTEST_SKIP() << "needs trayer for the system tray";
        // Covers x from 300 to 940 and y from 200 to 600 on the screen; the points in clickTarget
        // lie inside it.
        target.emplace(300, 200, 640, 400, "Click target");
        target->fill(0xff3060a0);
        app = desktop->startApp();
        probe = std::make_unique<test::ProbeClient>(desktop->probeSocket());
        ASSERT_EQ(probe->until("shown main", "yes", 30s), "yes") << "the main window did not appear";
    }

    void TearDown() override {
        // The output has to be printed before the desktop is released below, since it is read
        // through the desktop.
        if (HasFailure() && desktop) std::cerr << "--- application output:\n" << desktop->appLogText() << "\n";
        // The users of the desktop go before the desktop itself, the probe first as it talks to
        // the application.
        probe.reset();
        app.reset();
        target.reset();
        desktop.reset();
    }

    // From the hot key to a running recording without countdown.
    void startRecording() {
        // Checks that the application is idle before the key is pressed: the same key would stop a
        // recording that is running.
        ASSERT_EQ(probe->ask("text tray-first"), kIdleItem);
        ASSERT_TRUE(desktop->run("xdotool key ctrl+alt+super+r"));
        ASSERT_EQ(probe->until("shown startRecording", "yes"), "yes") << "the hot key did not open the sheet";
        ASSERT_EQ(probe->ask("choose countdownPicker None"), "ok");
        // Without a sound server the recording is made without sound.
        if (std::getenv("PULSE_SERVER") == nullptr) {
            // A click flips the toggle, so it is sent only when the toggle is on; otherwise it
            // would turn the sound on.
            if (probe->ask("property microphoneToggle checked") == "true") probe->ask("click microphoneToggle");
            if (probe->ask("property systemSoundToggle checked") == "true") probe->ask("click systemSoundToggle");
        }
        // The button may not be ready as soon as the sheet shows, so the click waits until it is
        // enabled.
        ASSERT_EQ(probe->until("property startRecording enabled", "true"), "true");
        ASSERT_EQ(probe->ask("click startRecording"), "ok");
        // Only the start of the text is compared, because what follows the bracket is not fixed.
        // On failure the application's own message is added to the report.
        ASSERT_TRUE(startsWith(
            probe->untilTrue("text tray-first", [](const std::string& r) { return startsWith(r, "Stop recording ("); }),
            "Stop recording ("))
            << "the recording did not start: " << probe->ask("text recording-message");
    }

    void clickTarget() {
        // One click per point, and the test that counts them expects at least three in the
        // project. The pauses set each move apart from its press and the clicks apart from one
        // another.
        for (auto [x, y] : {std::pair{420, 300}, std::pair{700, 420}, std::pair{430, 310}}) {
            ASSERT_TRUE(desktop->run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)));
            std::this_thread::sleep_for(300ms);
            ASSERT_TRUE(desktop->run("xdotool click 1"));
            std::this_thread::sleep_for(400ms);
        }
    }

    // Declared in the order they are made, so that destruction without TearDown would also release
    // the desktop last.
    std::unique_ptr<test::DesktopSession> desktop;
    std::optional<test::XTestWindow> target;
    std::unique_ptr<test::Child> app;
    std::unique_ptr<test::ProbeClient> probe;
};

TEST_F(Application, RecordsWithTheHotKeyEditsExportsAndQuits) {
    startRecording();
    clickTarget();
    // The hot key that opened the sheet now stops the recording. The tray's text goes back to idle
    // once that is done, which may take a while, hence the longer limit.
    ASSERT_TRUE(desktop->run("xdotool key ctrl+alt+super+r"));
    ASSERT_EQ(probe->until("text tray-first", kIdleItem, 60s), kIdleItem);
    ASSERT_EQ(probe->until("shown main", "yes"), "yes");

    // The project: saved, first in the list, selected, open in the editor, with automatic zooms.
    auto folders = projectFolders(desktop->projects());
    ASSERT_EQ(folders.size(), 1u);
    // The store writes project files on a thread of its own, a moment after the list shows them.
    std::optional<Project> saved;
    // At most 100 tries with 100 ms between them, about ten seconds. The loop ends with the first
    // project that decodes.
    for (int i = 0; i < 100 && !saved; ++i) {
        saved = readProject(folders[0]);
        if (!saved) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(std::filesystem::exists(folders[0] / "screen.mov"));
    EXPECT_GE(saved->meta.clicks.size(), 3u);
    EXPECT_FALSE(saved->edit.zooms.empty());
    // The expected answer is the row, 0 for the top of the list, followed by the project's name,
    // so this checks both the place and the selection.
    EXPECT_EQ(probe->until("selection project-list", "0 " + saved->name), "0 " + saved->name);
    EXPECT_EQ(probe->until("shown editor", "yes"), "yes");

    // Export from the export panel to MP4.
    ASSERT_EQ(probe->until("click tab-export", "ok"), "ok");
    const auto exported = desktop->dataHome() / "Exported.mp4";
    ASSERT_EQ(probe->until("click export", "ok"), "ok");
    ASSERT_EQ(probe->until("shown export-save-dialog", "yes"), "yes");
    ASSERT_EQ(probe->ask("save " + exported.string()), "ok");
    // Encoding can take long on a slow machine, so this wait gets two minutes.
    ASSERT_EQ(probe->until("shown export-done", "yes", 120s), "yes") << probe->ask("text export-error");
    ASSERT_TRUE(std::filesystem::exists(exported))
        << probe->ask("text export-done") << " / " << probe->ask("text export-summary");
    // A file that exists could still be broken, so the movie is read with a separate tool: it must
    // have exactly one video stream, coded as H.264.
    auto streams = test::probeMovie(exported);
    EXPECT_EQ(test::countStreams(streams, "video"), 1);
    auto video = test::ffprobeVideo(exported);
    EXPECT_EQ(video["codec_name"], "h264");

    // Ctrl+Q in the main window ends the process and leaves the project whole.
    ASSERT_TRUE(desktop->run("xdotool windowactivate --sync " + probe->ask("winid main")));
    ASSERT_TRUE(desktop->run("xdotool key ctrl+q"));
    auto status = app->wait(20s);
    ASSERT_TRUE(status.has_value()) << "Ctrl+Q did not end the application";
    // Both parts are needed: a process ended by a signal has no exit status of its own, and a
    // normal exit with another code is a failure too.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::optional<Project> after = readProject(folders[0]);
    ASSERT_TRUE(after.has_value());
    // The same id and the same number of clicks show that quitting neither replaced the project
    // nor dropped its pointer data.
    EXPECT_EQ(after->id, saved->id);
    EXPECT_EQ(after->meta.clicks.size(), saved->meta.clicks.size());
}

TEST_F(Application, QuitFromTheTrayDuringARecordingSavesItFirst) {
    startRecording();
    clickTarget();
    ASSERT_EQ(probe->ask("click tray-quit"), "ok");
    // The limit is long because the process has to finish and save the recording before it may
    // end.
    auto status = app->wait(60s);
    ASSERT_TRUE(status.has_value()) << "Quit Corvella did not end the application";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    auto folders = projectFolders(desktop->projects());
    ASSERT_EQ(folders.size(), 1u);
    // Read once, without waiting: the process is gone, so nothing could still write the file.
    // Polling here would hide a quit that did not wait for the save.
    std::optional<Project> saved = readProject(folders[0]);
    ASSERT_TRUE(saved.has_value()) << "the recording was not saved as a project";
    EXPECT_GT(saved->meta.duration, 0.5);
}

TEST_F(Application, ASecondStartShowsTheRunningOneAndEnds) {
    // Closed as a user closes it: through the window manager (Alt+F4 in openbox).
    ASSERT_TRUE(desktop->run("xdotool windowactivate --sync " + probe->ask("winid main")));
    ASSERT_TRUE(desktop->run("xdotool key alt+F4"));
    // The window is gone but the process must live on, or the second start would become the
    // running application instead of handing over to it.
    ASSERT_EQ(probe->until("shown main", "no"), "no");
    auto second = desktop->startApp();
    auto status = second->wait(20s);
    ASSERT_TRUE(status.has_value());
    // Handing over counts as success, so the second process has to exit with 0, not with an error.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(probe->until("shown main", "yes"), "yes");
    EXPECT_TRUE(app->running());
    // SIGTERM passes the quit rule: idle, so the process ends at once.
    app->signal(SIGTERM);
    EXPECT_TRUE(app->wait(20s).has_value());
}

// Started again from a launcher while its window is open but covered by another program's, the
// running application raises and activates its window and completes the launch's startup
// notification; the second start ends.
TEST_F(Application, ASecondStartRaisesACoveredWindowAndCompletesTheLaunch) {
    // The id is a decimal number as text, the form in which xdotool prints the active window, so
    // the two can be compared as strings.
    const std::string main = probe->ask("winid main");
    ASSERT_EQ(probe->until("exposed main", "yes"), "yes");
    // As large as 1280 by 800 from the top left corner, so that the main window lies behind it.
    test::XTestWindow cover(0, 0, 1280, 800, "Another program");
    cover.fill(0xff806040);
    const std::string coverId = std::to_string(cover.id());
    ASSERT_TRUE(desktop->run("xdotool windowactivate --sync " + coverId));
    // Makes sure that the other window really is active; otherwise the check further down could
    // pass without the application having done anything.
    ASSERT_EQ(desktop->output("xdotool getactivewindow"), coverId);

    // Listens before the launch so that no message of it can be missed.
    StartupMessages launcher(desktop->x().display());
    // The process id keeps this launch apart from those of other test runs.
    const std::string id = "cvl-launcher-" + std::to_string(::getpid()) + "-corvella";
    // A launcher passes its notification id to the program in this environment variable, and the
    // program is expected to name it when the launch is complete.
    auto second = desktop->launchApp({{"DESKTOP_STARTUP_ID", id}});
    auto status = second->wait(20s);
    ASSERT_TRUE(status.has_value()) << "the second start did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(app->running());

    std::string active;
    // The second process may end before the window manager has acted on the request, so the active
    // window is asked for up to 100 times, 100 ms apart.
    for (int i = 0; i < 100 && active != main; ++i) {
        active = desktop->output("xdotool getactivewindow");
        if (active != main) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(active, main) << "the main window was not activated";
    // On top of the window that covered it (the list runs bottom to top).
    const std::string stacking = desktop->output("xprop -root _NET_CLIENT_LIST_STACKING");
    const std::vector<unsigned long> order = windowList(stacking);
    // Both ids are compared as numbers, because xprop writes hexadecimal and xdotool decimal. A
    // smaller position means further down in the stack, so the covering window has to come first.
    const auto coverAt = std::find(order.begin(), order.end(), cover.id());
    const auto mainAt = std::find(order.begin(), order.end(), std::stoul(main));
    ASSERT_TRUE(coverAt != order.end() && mainAt != order.end()) << stacking;
    EXPECT_LT(coverAt, mainAt) << stacking;

    const std::vector<std::string> messages = launcher.until(id, 10s);
    // The whole text must match, quotes included; a message that merely contains the id is not
    // enough.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "remove: ID=\"" + id + "\""), messages.end())
        << "the launch was not completed";
}

// Twenty starts at the same instant leave exactly one application running, with one main window;
// the others hand over and end.
TEST(ApplicationStarts, TwentyAtOnceLeaveOneInstance) {
    if (!test::haveXdotool()) GTEST_SKIP() << "needs xdotool";
    if (!std::filesystem::exists(std::string(CVL_BINARY_DIR) + "/bin/corvella")) GTEST_SKIP() << "no corvella";
    test::DesktopSession desktop;
    if (!desktop.ok()) GTEST_SKIP() << "no private desktop (Xvfb, openbox)";

    std::vector<std::unique_ptr<test::Child>> starts;
    // Started one straight after the other without waiting for any to come up, so that they
    // compete for the place of the running instance.
    for (int i = 0; i < 20; ++i) starts.push_back(desktop.launchApp());
    auto runningCount = [&] {
        int n = 0;
        for (auto& s : starts) n += s->running() ? 1 : 0;
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (runningCount() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    // Zero fails as well as two: it would mean that every start had given way to another one.
    ASSERT_EQ(runningCount(), 1) << desktop.appLogText();
    for (auto& s : starts) {
        if (s->running()) continue;
        // This one has already ended, so a wait of zero just collects its exit status.
        const auto status = s->wait(0ms);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "a start that handed over failed";
    }
    std::string windows;
    // The instance that stays may still be opening its window, so the search is repeated up to 100
    // times, 200 ms apart.
    for (int i = 0; i < 100; ++i) {
        windows = desktop.output("xdotool search --onlyvisible --name '^Corvella$'");
        if (!windows.empty()) break;
        std::this_thread::sleep_for(200ms);
    }
    // xdotool prints one id per line, so two windows would leave a newline between their ids. An
    // empty text has none either, which is why the next check is needed.
    EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 0) << "more than one main window: " << windows;
    EXPECT_FALSE(windows.empty()) << "no main window";
    // It still serves: one more start hands over to it.
    auto later = desktop.launchApp();
    auto status = later->wait(20s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(runningCount(), 1);
}

TEST(ApplicationHotKey, HeldByAnotherProgramTheApplicationRunsWithoutItAndSaysSo) {
    if (!std::filesystem::exists(std::string(CVL_BINARY_DIR) + "/bin/corvella")) GTEST_SKIP() << "no corvella";
    test::DesktopSession desktop;
    if (!desktop.ok()) GTEST_SKIP() << "no private desktop (Xvfb, openbox)";
    // Takes the combination on the same display before the application starts, so that the
    // application's own attempt to register it is refused.
    HotKeyService other(desktop.x().display());
    ASSERT_TRUE(other.registerHotKey('r', kHotKeyControl | kHotKeyAlt | kHotKeySuper, HotKeyId{1}));

    auto app = desktop.startApp();
    test::ProbeClient probe(desktop.probeSocket());
    ASSERT_EQ(probe.until("shown main", "yes", 30s), "yes");
    // The text is taken from the application's class, so a change of wording there does not break
    // this test.
    EXPECT_EQ(probe.until("text recording-message", cvl::Application::hotKeyTakenMessage()),
              cvl::Application::hotKeyTakenMessage());
    EXPECT_TRUE(app->running());
    // The other ways to record still work.
    ASSERT_EQ(probe.ask("click new-recording"), "ok");
    EXPECT_EQ(probe.until("shown startRecording", "yes"), "yes");
}

// --- Every way the session ends keeps the recording

using Steady = std::chrono::steady_clock;

// Clicks on the target, half a second apart, until `until`; the moments at which each click had
// been made.
std::vector<Steady::time_point> clickUntil(test::DesktopSession& desktop, Steady::time_point until) {
    // A click is noted only when xdotool succeeded, and with the time after it returned, so a
    // noted moment is never earlier than the click itself.
    std::vector<Steady::time_point> made;
    std::mt19937 random(std::random_device{}());
    // Stays 20 pixels inside the target, which covers 300 to 940 by 200 to 600, so that no click
    // lands on its edge.
    std::uniform_int_distribution<int> x(320, 920), y(220, 580);
    // A new click starts only with more than 500 ms left, as the pause alone takes 400. With two
    // seconds to go there are at most four, at about 0.4, 0.8, 1.2 and 1.6 s.
    while (Steady::now() + 500ms < until) {
        std::this_thread::sleep_for(400ms);
        if (desktop.run("xdotool mousemove " + std::to_string(x(random)) + " " + std::to_string(y(random)) +
                        " click 1"))
            made.push_back(Steady::now());
    }
    return made;
}

// Tries up to 200 times, 100 ms apart, and gives nothing if the project never becomes readable;
// the callers assert on that.
std::optional<Project> waitForProject(const std::filesystem::path& folder) {
    std::optional<Project> p;
    for (int i = 0; i < 200 && !p; ++i) {
        p = readProject(folder);
        if (!p) std::this_thread::sleep_for(100ms);
    }
    return p;
}

// A recording ended by `sig` at a random moment comes back as a project at the next launch with
// its length, its clicks up to a second before the end and its automatic zooms. CVL_KILLS=n repeats
// it n times (scripts/kill-bench) and every round prints a line "kill: ...".
void killRounds(int sig) {
    // A skip or a failed assertion returns from this function only. That is enough because the
    // tests that use it do nothing after the call.
    if (!test::haveXdotool()) GTEST_SKIP() << "needs xdotool";
    if (!std::filesystem::exists(std::string(CVL_BINARY_DIR) + "/bin/corvella")) GTEST_SKIP() << "no corvella";
    test::DesktopSession desktop;
    if (!desktop.ok()) GTEST_SKIP() << "no private desktop (Xvfb, openbox)";
    if (!desktop.hasTray()) GTEST_SKIP() << "needs trayer for the system tray";
    test::XTestWindow target(300, 200, 640, 400, "Click target");
    target.fill(0xff3060a0);
    test::TestTone tone;
    int rounds = 1;
    // atoi gives 0 for a text that is not a number, and the lower bound turns that, like a
    // negative count, into a single round.
    if (const char* n = std::getenv("CVL_KILLS")) rounds = std::max(1, std::atoi(n));
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> moment(2.0, 8.0);
    // Speaks of one recording, which holds because every round begins by removing the projects of
    // the round before.
    const std::string recovered = "1 recording cut off when Corvella stopped was recovered.";

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::error_code ec;
        // Without this, folders of earlier rounds would break the checks for exactly one project.
        // A folder that does not exist yet is no error.
        std::filesystem::remove_all(desktop.projects(), ec);
        auto app = desktop.startApp();
        test::ProbeClient probe(desktop.probeSocket());
        ASSERT_EQ(probe.until("shown main", "yes", 30s), "yes");
        ASSERT_TRUE(desktop.run("xdotool key ctrl+alt+super+r"));
        ASSERT_EQ(probe.until("shown startRecording", "yes"), "yes");
        ASSERT_EQ(probe.ask("choose countdownPicker None"), "ok");
        ASSERT_EQ(probe.until("property startRecording enabled", "true"), "true");
        ASSERT_EQ(probe.ask("click startRecording"), "ok");
        ASSERT_TRUE(probe.untilTrue("text tray-first", [](const std::string& r) {
                             return startsWith(r, "Stop recording (");
                         }).starts_with("Stop recording ("))
            << probe.ask("text recording-message");
        const auto began = Steady::now();
        const double wait = moment(random);
        const auto clicks = clickUntil(desktop, began + std::chrono::duration_cast<Steady::duration>(
                                                            std::chrono::duration<double>(wait)));
        // The clicking stops up to about half a second early; this sleeps for the rest, so the
        // recording ends at the moment drawn and not soon after a click.
        std::this_thread::sleep_until(began + std::chrono::duration_cast<Steady::duration>(
                                                  std::chrono::duration<double>(wait)));
        // Taken right before the signal, so the time the application needs to shut down does not
        // count as recorded.
        const auto end = Steady::now();
        app->signal(sig);
        const auto status = app->wait(60s);
        ASSERT_TRUE(status.has_value()) << "the application did not end";
        const double recorded = std::chrono::duration<double>(end - began).count();
        std::size_t clicksBefore = 0;  // made at least a second before the end
        // With the end at 5.0 s, a click at 3.9 counts and one at 4.3 does not: the newest second
        // may be lost when the process is killed.
        for (auto t : clicks) clicksBefore += (end - t) >= 1s ? 1 : 0;

        // SIGKILL cannot be caught, so there is neither an exit code nor a save to check. After
        // any other signal the project must be complete when the process has ended, hence a single
        // read without waiting.
        if (sig != SIGKILL) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
            auto folders = projectFolders(desktop.projects());
            ASSERT_EQ(folders.size(), 1u);
            EXPECT_TRUE(readProject(folders[0]).has_value()) << "the quit did not save the recording";
        }

        // The next launch.
        auto again = desktop.startApp();
        test::ProbeClient probe2(desktop.probeSocket());
        ASSERT_EQ(probe2.until("shown main", "yes", 30s), "yes");
        auto folders = projectFolders(desktop.projects());
        ASSERT_EQ(folders.size(), 1u);
        // After a kill the project is made during this launch, so it may appear some time after
        // the window does.
        const std::optional<Project> p = waitForProject(folders[0]);
        ASSERT_TRUE(p.has_value()) << "the recording did not come back as a project";
        // The note belongs to recordings that had to be rescued. After an orderly end the
        // recording is already a project, and a note would be wrong.
        if (sig == SIGKILL) {
            EXPECT_EQ(probe2.ask("text recovered-note"), recovered);
        } else {
            EXPECT_EQ(probe2.ask("shown recovered-note"), "no");
        }
        // The answer starts with the number of rows, so the recording must be listed once, not
        // twice.
        EXPECT_EQ(probe2.until("rows project-list", "1 " + p->name, 5s), "1 " + p->name);
        // The loss is the recorded time less the project's length: 6.00 s against 5.40 s gives
        // 0.60 s. It is negative when the project is the longer one.
        std::printf("kill: signal %d after %.2f s: project %.2f s, loss %.2f s, clicks %zu of %zu (%zu made 1 s "
                    "before the end), zooms %zu\n",
                    sig, recorded, p->meta.duration, recorded - p->meta.duration, p->meta.clicks.size(),
                    clicks.size(), clicksBefore, p->edit.zooms.size());
        std::fflush(stdout);
        // The two clocks do not start at the same instant, and a kill can cut off the end, so the
        // lengths may differ by up to two seconds.
        EXPECT_NEAR(p->meta.duration, recorded, 2.0);
        // With 12 clicks made and 10 of them at least a second before the end, 10 to 12 are
        // accepted. More than were made would mean that some were counted twice.
        EXPECT_GE(p->meta.clicks.size(), clicksBefore);
        EXPECT_LE(p->meta.clicks.size(), clicks.size());
        // Zooms come from clicks, so they can be demanded only when at least one click was kept.
        if (!p->meta.clicks.empty()) {
            EXPECT_FALSE(p->edit.zooms.empty());
        }
        // Sound is required only where the environment names a sound server; elsewhere a silent
        // recording passes.
        EXPECT_TRUE(p->meta.hasAudio || std::getenv("PULSE_SERVER") == nullptr);
        // This instance has to be gone before the next launch, which would otherwise hand over to
        // it instead of starting up.
        again->signal(SIGTERM);
        ASSERT_TRUE(again->wait(20s).has_value());

        // Told once: a third launch has nothing more to say.
        if (sig == SIGKILL && round == 0) {
            // Launched with the same projects still in place, so a rescue repeated by mistake
            // would show as a second folder or a second note.
            auto third = desktop.startApp();
            test::ProbeClient probe3(desktop.probeSocket());
            ASSERT_EQ(probe3.until("shown main", "yes", 30s), "yes");
            EXPECT_EQ(probe3.ask("shown recovered-note"), "no");
            EXPECT_EQ(projectFolders(desktop.projects()).size(), 1u);
            third->signal(SIGTERM);
            ASSERT_TRUE(third->wait(20s).has_value());
        }
    }
}

TEST(ApplicationEnds, KilledDuringARecordingTheRecordingComesBackAtTheNextLaunch) { killRounds(SIGKILL); }

// Unlike SIGKILL this signal can be handled, so the rounds expect a normal exit, a project already
// saved at that point and no note at the next launch.
TEST(ApplicationEnds, AHangUpDuringARecordingSavesItThroughTheQuitRule) { killRounds(SIGHUP); }

TEST(ApplicationWithoutTray, WithTheHotKeyTakenARecordingStopsFromAWindowOnScreen) {
    if (!test::haveXdotool()) GTEST_SKIP() << "needs xdotool";
    if (!std::filesystem::exists(std::string(CVL_BINARY_DIR) + "/bin/corvella")) GTEST_SKIP() << "no corvella";
    test::DesktopSession desktop(false);
    if (!desktop.ok()) GTEST_SKIP() << "no private desktop (Xvfb, openbox)";
    HotKeyService other(desktop.x().display());
    // With the combination held here and no tray to click, the application's own window is the way
    // left to stop the recording.
    ASSERT_TRUE(other.registerHotKey('r', kHotKeyControl | kHotKeyAlt | kHotKeySuper, HotKeyId{1}));
    test::XTestWindow target(300, 200, 640, 400, "Click target");
    target.fill(0xff3060a0);

    auto app = desktop.startApp();
    test::ProbeClient probe(desktop.probeSocket());
    ASSERT_EQ(probe.until("shown main", "yes", 30s), "yes");
    ASSERT_EQ(probe.ask("click new-recording"), "ok");
    ASSERT_EQ(probe.until("shown startRecording", "yes"), "yes");
    // The full text is compared because its last sentence has to name a way of stopping that
    // exists on this desktop.
    EXPECT_EQ(probe.ask("text note"),
              "The real pointer is left out of the recording; the editor draws a smooth one and zooms in where you "
              "click. Stop from Corvella's window.");
    ASSERT_EQ(probe.ask("choose countdownPicker None"), "ok");
    if (std::getenv("PULSE_SERVER") == nullptr) {
        if (probe.ask("property microphoneToggle checked") == "true") probe.ask("click microphoneToggle");
        if (probe.ask("property systemSoundToggle checked") == "true") probe.ask("click systemSoundToggle");
    }
    ASSERT_EQ(probe.until("property startRecording enabled", "true"), "true");
    ASSERT_EQ(probe.ask("click startRecording"), "ok");

    // The windows hide; the stop window is on screen.
    ASSERT_EQ(probe.until("exposed stop-control", "yes"), "yes") << probe.ask("text recording-message");
    // The main window must make way during the recording, so what is on screen then is the stop
    // control alone.
    EXPECT_EQ(probe.until("shown main", "no"), "no");
    // A second start points to the same control.
    auto second = desktop.startApp();
    auto secondStatus = second->wait(20s);
    ASSERT_TRUE(secondStatus.has_value());
    EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0);
    // While a recording runs, a second start must leave the stop control in view.
    EXPECT_EQ(probe.ask("exposed stop-control"), "yes");
    EXPECT_EQ(probe.ask("text stop-recording"), "Stop recording");
    // Lets the recording grow past the one second that the last check asks for.
    std::this_thread::sleep_for(1000ms);
    const std::string window = probe.ask("winid stop-recording");
    // The geometry is printed as shell assignments, which eval turns into WIDTH and HEIGHT; a
    // window of 200 by 40 is clicked at 100, 20. The click goes through the X server as a user's
    // would, so it fails if the window is covered.
    ASSERT_TRUE(desktop.run("sh -c 'eval $(xdotool getwindowgeometry --shell " + window +
                            "); xdotool mousemove --window " + window + " $((WIDTH / 2)) $((HEIGHT / 2)) click 1'"));
    // The main window comes back once the recording has been stopped, so its return shows that the
    // click worked.
    ASSERT_EQ(probe.until("shown main", "yes", 30s), "yes") << "the click did not stop the recording";
    EXPECT_EQ(probe.ask("shown stop-recording"), "no");
    auto folders = projectFolders(desktop.projects());
    ASSERT_EQ(folders.size(), 1u);
    // The window can show before the project file is written, so the file is waited for.
    const std::optional<Project> p = waitForProject(folders[0]);
    ASSERT_TRUE(p.has_value());
    EXPECT_GT(p->meta.duration, 1.0);
}

}  // namespace
}  // namespace cvl
