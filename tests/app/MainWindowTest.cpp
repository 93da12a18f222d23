/*
 * Exercises the main window's menus, toolbar button and close behaviour against a real project
 * store and a recorder that runs on a faked desktop. The fixture builds the store and recorder
 * first, then the window on top of them, with callbacks that only count or report. Each test
 * triggers actions by object name and reads the outcome from those counters, the stub desktop, the
 * store or the recorder's phase. Recording finishes asynchronously, so the tests wait for a phase
 * before checking what the window shows.
 */
#include "app/MainWindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "app/StubDesktop.h"
#include "app/Support.h"
#include "recorder/Recorder.h"
#include "store/ProjectStore.h"
#include "support/QtWidgetsApp.h"
#include "support/RecorderTestSupport.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

// The window is declared after the store, recorder and desktop it is built on, so it is destroyed
// before them. Keep that order when adding members.
class MainWindowMenus : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs an application object before the first widget is constructed, so this comes
        // before everything else.
        test::widgetsApp();
        fake.script.movie = [](const std::filesystem::path& to) { test::writeMovie(to, 60); };
        store = std::make_unique<ProjectStore>(dir / "Projects");
        recorder = std::make_unique<Recorder>(fake.platform());
        // The options are read, changed and set back as a whole, which leaves the other settings
        // as they were. With a countdown of 0 a started recording has no wait to sit through.
        RecordOptions o = recorder->options();
        o.countdown = 0;
        o.microphone = false;
        o.systemAudio = false;
        recorder->setOptions(o);
        // The callbacks are positional: settings, quit, then the question whether there is no
        // tray. The last is a lambda over the fixture's flag, so a test can change the answer
        // after the window exists.
        window = std::make_unique<MainWindow>(
            *store, *recorder, desktop,
            MainWindow::Actions{[this] { ++settingsOpened; }, [this] { ++quits; }, [this] { return noTray; }});
        window->show();
    }

    // Gives null when no child action has that object name, so the names used in the tests must
    // match the ones the window sets.
    QAction* item(const char* name) { return window->findChild<QAction*>(QString::fromLatin1(name)); }

    test::TempFolder dir{"cvl-app-window"};
    test::FakeDesktop fake;
    test::StubDesktop desktop;
    std::unique_ptr<ProjectStore> store;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<MainWindow> window;
    int settingsOpened = 0;
    int quits = 0;
    bool noTray = false;
};

TEST_F(MainWindowMenus, TitleSizeAndTheFileAndHelpMenus) {
    EXPECT_EQ(window->windowTitle().toStdString(), "Corvella");
    EXPECT_EQ(window->minimumSize(), QSize(980, 640));

    std::vector<std::string> menus;
    // Qt marks a menu's mnemonic letter with an ampersand in its text; removing it turns a title
    // such as "&File" into "File".
    for (QAction* a : window->menuBar()->actions()) menus.push_back(a->text().remove('&').toStdString());
    EXPECT_EQ(menus, (std::vector<std::string>{"File", "Help"}));

    EXPECT_EQ(item("menu-new-recording")->text().toStdString(), "New Recording…");
    EXPECT_EQ(item("menu-new-recording")->shortcut(), QKeySequence(QStringLiteral("Ctrl+N")));
    EXPECT_EQ(item("menu-settings")->text().toStdString(), "Settings…");
    EXPECT_EQ(item("menu-settings")->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_EQ(item("menu-quit")->text().toStdString(), "Quit Corvella");
    EXPECT_EQ(item("menu-quit")->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_EQ(item("menu-request-feature")->text().toStdString(), "Request a feature");
    EXPECT_TRUE(item("menu-request-feature")->shortcut().isEmpty());

    item("menu-request-feature")->trigger();
    // Fatal on purpose, because the next line indexes the list.
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened[0], Support::featureRequestURL());
    EXPECT_FALSE(store->lastError().has_value());
    // Without a mail program the project list's message row says so and names the address.
    desktop.fails = true;
    item("menu-request-feature")->trigger();
    EXPECT_EQ(store->lastError(), std::optional<std::string>("No mail program could open the feature request, so please "
                                                             "write to " + Support::supportAddress().toStdString() + "."));
    item("menu-settings")->trigger();
    EXPECT_EQ(settingsOpened, 1);
    item("menu-quit")->trigger();
    EXPECT_EQ(quits, 1);
}

TEST_F(MainWindowMenus, NewRecordingOnlyWhileIdle) {
    QAction* record = item("menu-new-recording");
    QAction* toolbar = window->findChild<QAction*>(QStringLiteral("new-recording"));
    EXPECT_TRUE(record->isEnabled());
    record->trigger();
    EXPECT_TRUE(recorder->showSheet());
    // The menu item only asked for the sheet. It is lowered again because the recording below is
    // started directly on the recorder.
    recorder->setShowSheet(false);

    [[maybe_unused]] auto listing = recorder->loadContent();
    ASSERT_TRUE(test::waitFor([&] { return !recorder->loading(); }));
    [[maybe_unused]] auto start = recorder->start(*store);
    ASSERT_TRUE(test::waitFor([&] { return recorder->phase().isRecording(); }, 10000));
    EXPECT_FALSE(record->isEnabled());
    EXPECT_FALSE(toolbar->isEnabled());
    // Saving goes on after stop() returns, so the item must stay disabled through it and come back
    // only once the phase is idle.
    [[maybe_unused]] auto stop = recorder->stop();
    EXPECT_FALSE(record->isEnabled());  // saving
    ASSERT_TRUE(test::waitFor([&] { return recorder->phase().isIdle(); }, 20000));
    EXPECT_TRUE(record->isEnabled());
    EXPECT_TRUE(toolbar->isEnabled());
    // The new project is selected and its editor shown; the window takes the project's name when
    // the editor gives one.
    ASSERT_EQ(store->projects().size(), 1u);
    EXPECT_EQ(store->selection(), std::optional<UUID>(store->projects()[0].id));
}

TEST_F(MainWindowMenus, ClosingHidesWithATrayAndQuitsWithout) {
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(quits, 0);

    window->show();
    // Same window, same call: only the answer to the tray question differs now, which shows that
    // it is asked at closing time and not remembered from construction.
    noTray = true;
    window->close();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(window->isVisible());  // the quit rule decides when it goes
}

}  // namespace
}  // namespace cvl
