/*
 * Covers the tray menu in two layers. Table-driven tests feed phases and elapsed seconds to the
 * static functions that give the first item's text, whether it can be chosen, and the icon. The
 * later tests build a whole tray on a recorder, trigger its actions and check that the first item
 * and tooltip follow the recorder through a recording, including a quit that must wait for the
 * save.
 */
#include "app/RecorderMenu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/StubDesktop.h"
#include "app/Support.h"
#include "store/ProjectStore.h"
#include "support/QtWidgetsApp.h"
#include "support/RecorderTestSupport.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

struct ElapsedCase {
    int seconds;
    const char* text;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages,
// so it has to stay in the same namespace as the struct.
void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.seconds << " s"; }

class ElapsedText : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedText, MinutesUnpaddedSecondsTwoDigits) {
    EXPECT_EQ(RecorderMenu::elapsedText(GetParam().seconds).toStdString(), GetParam().text);
}

// 75 seconds is 1 minute and 15 seconds, so "1:15". Minutes do not roll over into hours, so 3600
// gives "60:00", and a negative value such as -5 reads as "0:00". Test names may not contain a
// minus sign, so that case is named "minus5s".
INSTANTIATE_TEST_SUITE_P(Times, ElapsedText,
                         ::testing::Values(ElapsedCase{0, "0:00"}, ElapsedCase{59, "0:59"}, ElapsedCase{61, "1:01"},
                                           ElapsedCase{75, "1:15"}, ElapsedCase{3600, "60:00"},
                                           ElapsedCase{-5, "0:00"}),
                         [](const auto& info) {
                             // Not digits alone: ctest would show the parameter in place of the name.
                             return (info.param.seconds < 0 ? "minus" : "") +
                                    std::to_string(std::abs(info.param.seconds)) + "s";
                         });

// One row: a phase and elapsed seconds going in, then the expected item text, whether it can be
// chosen, and the icon symbol.
struct PhaseCase {
    const char* name;
    RecorderPhase phase;
    int elapsed;
    const char* first;
    bool choosable;
    const char* icon;
};

void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

class TrayPhase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(TrayPhase, FirstItemAndIconFollowThePhase) {
    const PhaseCase& c = GetParam();
    EXPECT_EQ(RecorderMenu::firstItemText(c.phase, c.elapsed).toStdString(), c.first);
    EXPECT_EQ(RecorderMenu::firstItemChoosable(c.phase), c.choosable);
    // Compares the characters; a plain equality check on C strings would compare pointers.
    EXPECT_STREQ(RecorderMenu::iconSymbol(c.phase), c.icon);
}

// The elapsed value shows up only while recording: the finishing row passes 12 and its text has no
// time in it. Countdown and finishing keep the idle icon but cannot be chosen.
INSTANTIATE_TEST_SUITE_P(
    Phases, TrayPhase,
    ::testing::Values(
        PhaseCase{"Idle", RecorderPhase::idle(), 0, "New recording…   Ctrl+Alt+Super+R", true, "record.circle"},
        PhaseCase{"Countdown3", RecorderPhase::countdown(3), 0, "Starting in 3…", false, "record.circle"},
        PhaseCase{"Countdown1", RecorderPhase::countdown(1), 0, "Starting in 1…", false, "record.circle"},
        PhaseCase{"RecordingStart", RecorderPhase::recording(), 0, "Stop recording (0:00)   Ctrl+Alt+Super+R", true,
                  "stop.circle.fill"},
        PhaseCase{"RecordingLong", RecorderPhase::recording(), 75, "Stop recording (1:15)   Ctrl+Alt+Super+R", true,
                  "stop.circle.fill"},
        PhaseCase{"Finishing", RecorderPhase::finishing(), 12, "Saving the recording…", false, "record.circle"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayMenu, ItemsInOrderAndTheirActions) {
    test::widgetsApp();
    // The platform is adjusted in a lambda called on the spot because the recorder takes it at
    // construction. Showing the main window becomes a no-op, as this test has none.
    Recorder recorder([] {
        RecorderPlatform p = RecorderPlatform::system();
        p.showMainWindow = [] {};
        return p;
    }());
    test::StubDesktop desktop;
    int quits = 0;
    RecorderMenu tray(recorder, desktop, [&] { ++quits; });

    std::vector<std::string> items;
    // Separators have no useful text, so each is written as "-" to let one comparison cover
    // grouping as well as order.
    for (QAction* a : tray.menu()->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    EXPECT_EQ(items, (std::vector<std::string>{"New recording…   Ctrl+Alt+Super+R", "-", "Show Corvella",
                                               "Request a feature", "-", "Quit Corvella"}));
    EXPECT_EQ(tray.trayIcon()->toolTip().toStdString(), "New recording…   Ctrl+Alt+Super+R");
    // The key combination is only part of the first item's text; no action carries a shortcut of
    // its own.
    for (QAction* a : tray.menu()->actions()) EXPECT_TRUE(a->shortcut().isEmpty());

    tray.menu()->findChild<QAction*>(QStringLiteral("tray-request-feature"))->trigger();
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened[0], Support::featureRequestURL());

    tray.menu()->findChild<QAction*>(QStringLiteral("tray-first"))->trigger();
    EXPECT_TRUE(recorder.showSheet());

    // The recorder is idle, so the quit callback runs before trigger() returns.
    tray.menu()->findChild<QAction*>(QStringLiteral("tray-quit"))->trigger();
    EXPECT_EQ(quits, 1);
}

TEST(TrayMenu, FollowsARecordingAndQuitStopsItFirst) {
    test::widgetsApp();
    // Declared before the store, so the folder outlives it when the test ends.
    test::TempFolder dir{"cvl-app-tray"};
    test::FakeDesktop fake;
    fake.script.movie = [](const std::filesystem::path& to) { test::writeMovie(to, 90); };
    ProjectStore store(dir / "Projects");
    Recorder recorder(fake.platform());
    RecordOptions o = recorder.options();
    o.countdown = 0;
    o.microphone = false;
    o.systemAudio = false;
    recorder.setOptions(o);
    [[maybe_unused]] auto listing = recorder.loadContent();
    ASSERT_TRUE(test::waitFor([&] { return !recorder.loading(); }));

    test::StubDesktop desktop;
    int quits = 0;
    RecorderPhase phaseAtQuit;
    RecorderMenu tray(recorder, desktop, [&] {
        ++quits;
        phaseAtQuit = recorder.phase();
    });
    // Looked up once and used to the end, so the menu has to update this action in place and not
    // replace it when the phase changes.
    QAction* first = tray.menu()->findChild<QAction*>(QStringLiteral("tray-first"));

    [[maybe_unused]] auto start = recorder.start(store);
    ASSERT_TRUE(test::waitFor([&] { return recorder.phase().isRecording(); }, 10000));
    EXPECT_EQ(first->text().toStdString(), "Stop recording (0:00)   Ctrl+Alt+Super+R");
    EXPECT_TRUE(first->isEnabled());
    EXPECT_EQ(tray.trayIcon()->toolTip(), first->text());
    // The text below is matched exactly, so it is read as soon as the first second has been
    // counted.
    ASSERT_TRUE(test::waitFor([&] { return recorder.elapsed() >= 1; }, 5000));
    EXPECT_EQ(first->text().toStdString(), "Stop recording (0:01)   Ctrl+Alt+Super+R");

    // By the time trigger() returns the recording is already being stopped: the first item shows
    // saving and is disabled, while the quit callback has yet to run.
    tray.menu()->findChild<QAction*>(QStringLiteral("tray-quit"))->trigger();
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(first->text().toStdString(), "Saving the recording…");
    EXPECT_FALSE(first->isEnabled());
    ASSERT_TRUE(test::waitFor([&] { return quits == 1; }, 20000));
    EXPECT_TRUE(phaseAtQuit.isIdle());
    EXPECT_EQ(store.projects().size(), 1u);
    // The tray goes back to its idle text once the save is done, even though a quit was asked for.
    EXPECT_EQ(first->text().toStdString(), "New recording…   Ctrl+Alt+Super+R");
}

}  // namespace
}  // namespace cvl
