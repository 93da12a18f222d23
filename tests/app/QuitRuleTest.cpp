/*
 * Checks when a quit request takes effect in each phase of a recording: at once while idle or
 * counting down, and only after the project is saved while recording or finishing. The fixture
 * loads the recorder's content up front, and startRecording() then brings it to the phase a test
 * needs. The quit callback stands in for leaving the application by counting calls and noting the
 * phase it was called in.
 */
#include "app/QuitRule.h"

#include <gtest/gtest.h>

#include "recorder/Recorder.h"
#include "store/ProjectStore.h"
#include "support/QtWidgetsApp.h"
#include "support/RecorderTestSupport.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

// The quit rule against a controller whose capture is scripted, so each phase can be reached.
class Quitting : public ::testing::Test {
protected:
    void SetUp() override {
        test::widgetsApp();
        desktop.script.movie = [](const std::filesystem::path& to) { test::writeMovie(to, 90); };
        store = std::make_unique<ProjectStore>(dir / "Projects");
        recorder = std::make_unique<Recorder>(desktop.platform());
        RecordOptions o = recorder->options();
        o.countdown = 0;
        o.microphone = false;
        o.systemAudio = false;
        recorder->setOptions(o);
        // The phase is copied inside the callback, since by the time a test looks at the recorder
        // it may have moved on.
        rule = std::make_unique<QuitRule>(*recorder, [this] {
            ++quits;
            phaseAtQuit = recorder->phase();
        });
        [[maybe_unused]] auto listing = recorder->loadContent();
        // A fatal failure in SetUp keeps the test body from running, so no test starts a recording
        // before loading has ended.
        ASSERT_TRUE(test::waitFor([&] { return !recorder->loading(); }));
    }

    // Returns once the wanted phase is reached: a positive countdown stops at the countdown, 0
    // goes on until recording. A failed assertion in here leaves only this helper, not the calling
    // test.
    void startRecording(int countdown = 0) {
        RecordOptions o = recorder->options();
        o.countdown = countdown;
        recorder->setOptions(o);
        [[maybe_unused]] auto start = recorder->start(*store);
        if (countdown > 0) {
            ASSERT_TRUE(test::waitFor([&] { return recorder->phase().isCountdown(); }));
        } else {
            ASSERT_TRUE(test::waitFor([&] { return recorder->phase().isRecording(); }, 10000));
        }
    }

    std::size_t savedProjects() const { return store->projects().size(); }

    test::TempFolder dir{"cvl-app-quit"};
    test::FakeDesktop desktop;
    std::unique_ptr<ProjectStore> store;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<QuitRule> rule;
    int quits = 0;
    RecorderPhase phaseAtQuit;
};

TEST_F(Quitting, WhileIdleQuitsAtOnce) {
    rule->request();
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(rule->pending());
}

TEST_F(Quitting, DuringTheCountdownQuitsAtOnce) {
    startRecording(3);
    rule->request();
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(phaseAtQuit.isCountdown());
    // The folder prepared for the recording does not stay behind.
    EXPECT_EQ(test::entries(store->root()), 0u);
}

TEST_F(Quitting, WhileRecordingSavesTheRecordingFirst) {
    startRecording();
    rule->request();
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(rule->pending());
    // A second request while the first waits adds nothing.
    rule->request();
    ASSERT_TRUE(test::waitFor([&] { return quits > 0; }, 20000));
    // The condition never holds, so this merely lets time pass. A second quit that arrived late
    // would be counted before the next check.
    test::waitFor([] { return false; }, 300);
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(phaseAtQuit.isIdle());
    ASSERT_EQ(savedProjects(), 1u);
    // The file is written on the store's writer thread; the application flushes it on quitting.
    store->flushSaves();
    EXPECT_TRUE(std::filesystem::exists(store->root() / store->projects()[0].id.text() / "project.json"));
}

TEST_F(Quitting, WhileSavingWaitsForTheSave) {
    startRecording();
    // The stop comes from outside the rule here, so the request meets a save already under way and
    // has to wait for it, not begin one.
    [[maybe_unused]] auto stopping = recorder->stop();
    ASSERT_TRUE(recorder->phase().isFinishing());
    rule->request();
    EXPECT_TRUE(rule->pending());
    EXPECT_EQ(quits, 0);
    ASSERT_TRUE(test::waitFor([&] { return quits > 0; }, 20000));
    EXPECT_TRUE(phaseAtQuit.isIdle());
    EXPECT_EQ(savedProjects(), 1u);
}

}  // namespace
}  // namespace cvl
