#include "capture/PointerLogger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "platform/HostClock.h"
#include "support/PrivateXServer.h"
#include "support/QtTestApp.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

constexpr double kTick = 1.0 / 60.0;

TEST(PointerLogSampling, AStillPointerIsLoggedAboutTwiceASecond) {
    PointerLog log;
    for (int i = 0; i <= 180; ++i) log.addSample(10.0 + i * kTick, {5, 5});  // 3 s at rest
    ASSERT_GE(log.samples.size(), 6u);
    ASSERT_LE(log.samples.size(), 7u);
    for (std::size_t i = 1; i < log.samples.size(); ++i) {
        double gap = log.samples[i].t - log.samples[i - 1].t;
        EXPECT_GE(gap, 0.5 - 1e-9);
        EXPECT_LE(gap, 0.5 + kTick + 1e-9);  // rounded up to the next tick
    }
}

TEST(PointerLogSampling, ATinyMoveOnEveryTickIsLoggedEveryTick) {
    PointerLog log;
    for (int i = 0; i < 60; ++i) log.addSample(i * kTick, {100 + i * 0.25, 40});
    EXPECT_EQ(log.samples.size(), 60u);
    // Back to an earlier position is still a change from the last sample.
    EXPECT_TRUE(log.addSample(60 * kTick, {100, 40}));
}

struct ResultCase {
    const char* name;
    ScreenRect region;
    PointerLog::Sample sample;           // logged at firstFrame + sample.t
    std::optional<CursorSample> cursor;  // what the result holds for it
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class PointerLogResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(PointerLogResult, NormalisesSamplesToTheRegion) {
    const ResultCase& c = GetParam();
    const double F = 1000.0;
    const double D = 10.0;
    PointerLog log;
    log.samples.push_back({F + c.sample.t, c.sample.p});
    PointerLog::Result r = log.result(F, c.region, D);
    if (!c.cursor) {
        EXPECT_TRUE(r.cursor.empty());
        return;
    }
    ASSERT_EQ(r.cursor.size(), 1u);
    EXPECT_NEAR(r.cursor[0].t, c.cursor->t, 1e-9);
    EXPECT_DOUBLE_EQ(r.cursor[0].x, c.cursor->x);
    EXPECT_DOUBLE_EQ(r.cursor[0].y, c.cursor->y);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PointerLogResult,
    ::testing::Values(
        ResultCase{"TopQuarter", {0, 0, 1440, 900}, {1.0, {720, 225}}, CursorSample{1.0, 0.5, 0.25}},
        ResultCase{"DisplayLeftOfMain", {-1920, 0, 1920, 1080}, {2.0, {-960, 540}}, CursorSample{2.0, 0.5, 0.5}},
        ResultCase{"OutsideIsNotClamped", {100, 100, 200, 100}, {0.5, {0, 350}}, CursorSample{0.5, -0.5, 2.5}},
        ResultCase{"JustBeforeFirstFrameGetsZero", {0, 0, 100, 100}, {-0.2, {50, 50}}, CursorSample{0, 0.5, 0.5}},
        ResultCase{"TooLongBeforeIsDropped", {0, 0, 100, 100}, {-0.3, {50, 50}}, std::nullopt},
        ResultCase{"QuarterSecondAfterEndKept", {0, 0, 100, 100}, {10.25, {50, 50}}, CursorSample{10.25, 0.5, 0.5}},
        ResultCase{"LaterDropped", {0, 0, 100, 100}, {10.3, {50, 50}}, std::nullopt},
        ResultCase{"FlippedRegionIsStandardised", {200, 100, -200, -100}, {0, {50, 25}}, CursorSample{0, 0.25, 0.25}},
        ResultCase{"ZeroWidthRegion", {0, 0, 0, 100}, {1.0, {0, 50}}, std::nullopt},
        ResultCase{"NaNRegion", {0, 0, NAN, 100}, {1.0, {0, 50}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PointerLogResult, KeepsClicksInsideTheRecordingAndTheRegion) {
    const double F = 50.0;
    PointerLog log;
    log.clicks = {
        {F - 0.1, {10, 10}, false},                                   // before the first frame
        {F + 1.0, {400, 300}, false},                                 // on the right edge
        {F + 1.5, {401, 300}, true},                                  // one point past it
        {F + 2.0, {100, 150}, true},   {F + 5.0, {100, 150}, false},  // exactly at the end
        {F + 5.01, {100, 150}, false},
    };
    log.keys = {F - 0.01, F, F + 2.5, F + 5.0, F + 6.0};
    const ScreenRect region{0, 0, 400, 300};

    PointerLog::Result r = log.result(F, region, 5.0);
    ASSERT_EQ(r.clicks.size(), 3u);
    EXPECT_DOUBLE_EQ(r.clicks[0].t, 1.0);
    EXPECT_DOUBLE_EQ(r.clicks[0].x, 1.0);
    EXPECT_DOUBLE_EQ(r.clicks[0].y, 1.0);
    EXPECT_FALSE(r.clicks[0].right);
    EXPECT_DOUBLE_EQ(r.clicks[1].x, 0.25);
    EXPECT_DOUBLE_EQ(r.clicks[1].y, 0.5);
    EXPECT_TRUE(r.clicks[1].right);
    EXPECT_DOUBLE_EQ(r.clicks[2].t, 5.0);
    EXPECT_EQ(r.keys, (std::vector<double>{0, 2.5, 5.0}));

    // Asked again: the same answer apart from fresh click identifiers.
    PointerLog::Result again = log.result(F, region, 5.0);
    ASSERT_EQ(again.clicks.size(), 3u);
    std::set<std::string> ids;
    for (const auto& c : r.clicks) ids.insert(c.id.text());
    for (const auto& c : again.clicks) ids.insert(c.id.text());
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_EQ(again.keys, r.keys);
    EXPECT_DOUBLE_EQ(again.clicks[1].x, r.clicks[1].x);

    EXPECT_TRUE(log.result(F, {0, 0, 400, 0}, 5.0).clicks.empty());
    EXPECT_TRUE(log.result(F, {0, 0, 400, 0}, 5.0).keys.empty());
}

// The live logger on a private X server driven by xdotool.
class PointerLoggerLive : public test::OwnXDisplay {
protected:
    void SetUp() override {
        OwnXDisplay::SetUp();
        if (IsSkipped()) return;
        if (!test::haveXdotool()) GTEST_SKIP() << "needs xdotool";
        test::qtApp();
    }
    void TearDown() override {
        ::unsetenv("CVL_NO_KEY_MONITORING");
        OwnXDisplay::TearDown();
    }

    // Runs an xdotool command, then lets the main loop deliver what it caused.
    void act(const std::string& command, std::chrono::milliseconds settle = 120ms) {
        ASSERT_TRUE(server_.run("xdotool " + command));
        test::runLoopFor(settle);
    }
};

TEST_F(PointerLoggerLive, LogsPositionsClicksAndKeysOnTheHostClock) {
    ASSERT_TRUE(server_.run("xdotool mousemove 100 200"));
    PointerLogger logger;
    const double before = hostNow();
    logger.start();
    EXPECT_TRUE(logger.logging());
    EXPECT_EQ(logger.monitorCount(), 2u);
    test::runLoopFor(100ms);

    act("mousemove 300 400");
    act("click 1 click 3 click 2");
    act("key a");
    act("mousemove 500 500", 60ms);
    logger.stop();
    const double after = hostNow();

    EXPECT_FALSE(logger.logging());
    EXPECT_EQ(logger.monitorCount(), 0u);

    std::vector<ScreenPoint> positions;
    for (const auto& s : logger.samples()) {
        EXPECT_GE(s.t, before);
        EXPECT_LE(s.t, after);
        if (positions.empty() || !(positions.back() == s.p)) positions.push_back(s.p);
    }
    EXPECT_EQ(positions, (std::vector<ScreenPoint>{{100, 200}, {300, 400}, {500, 500}}));

    ASSERT_EQ(logger.clicks().size(), 2u);  // the middle button is not logged
    EXPECT_EQ(logger.clicks()[0].p, (ScreenPoint{300, 400}));
    EXPECT_FALSE(logger.clicks()[0].right);
    EXPECT_TRUE(logger.clicks()[1].right);
    EXPECT_LE(logger.clicks()[0].t, logger.clicks()[1].t);
    ASSERT_EQ(logger.keys().size(), 1u);
    EXPECT_GT(logger.keys()[0], logger.clicks()[1].t);

    // Nothing more is logged after the stop; the lists stay.
    const std::size_t samples = logger.samples().size();
    act("mousemove 10 10 click 1 key b");
    EXPECT_EQ(logger.samples().size(), samples);
    EXPECT_EQ(logger.clicks().size(), 2u);
    EXPECT_EQ(logger.keys().size(), 1u);

    // The first frame at the logger's start, a region of 400 × 200 at (200, 300).
    PointerLogger::Result r = logger.result(before, {200, 300, 400, 200}, after - before);
    ASSERT_EQ(r.clicks.size(), 2u);
    EXPECT_DOUBLE_EQ(r.clicks[0].x, 0.25);
    EXPECT_DOUBLE_EQ(r.clicks[0].y, 0.5);
    EXPECT_FALSE(r.clicks[0].right);
    EXPECT_TRUE(r.clicks[1].right);
    EXPECT_EQ(r.keys.size(), 1u);
    EXPECT_EQ(r.cursor.size(), logger.samples().size());
    EXPECT_DOUBLE_EQ(r.cursor.front().x, -0.25);  // (100, 200) lies outside the region
    EXPECT_DOUBLE_EQ(r.cursor.front().y, -0.5);
}

// A busy main loop: presses made while it ran other work are handled late, or, made just before
// the stop, not before the stop at all. Each keeps the moment it was made.
TEST_F(PointerLoggerLive, PressesTheLoopHadNoTimeForAreLoggedAtTheStopWithTheirOwnTimes) {
    PointerLogger logger;
    logger.start();
    test::runLoopFor(50ms);
    const double before = hostNow();
    ASSERT_TRUE(server_.run("xdotool mousemove 300 400 click 1 key a click 3"));
    const double made = hostNow();
    std::this_thread::sleep_for(400ms);  // the loop does not run: no handler has had its turn
    logger.stop();

    ASSERT_EQ(logger.clicks().size(), 2u);
    ASSERT_EQ(logger.keys().size(), 1u);
    for (double t : {logger.clicks()[0].t, logger.keys()[0], logger.clicks()[1].t}) {
        EXPECT_GE(t, before - 0.005);  // the server's stamp is whole milliseconds
        EXPECT_LE(t, made);
    }
    EXPECT_FALSE(logger.clicks()[0].right);
    EXPECT_TRUE(logger.clicks()[1].right);
    EXPECT_EQ(logger.clicks()[0].p, (ScreenPoint{300, 400}));
}

TEST_F(PointerLoggerLive, AStillPointerAddsAboutTwoSamplesASecond) {
    PointerLogger logger;
    logger.start();
    test::runLoopFor(1100ms);
    logger.stop();
    // At 0, 0.5 and 1.0 s; a timer that never ran, or a rule not applied, shows here.
    EXPECT_GE(logger.samples().size(), 2u);
    EXPECT_LE(logger.samples().size(), 4u);
}

TEST_F(PointerLoggerLive, WithoutKeyMonitoringAtTheStartNoKeysAreLogged) {
    ::setenv("CVL_NO_KEY_MONITORING", "1", 1);
    PointerLogger logger;
    logger.start();
    EXPECT_EQ(logger.monitorCount(), 1u);
    ::unsetenv("CVL_NO_KEY_MONITORING");  // allowed during the recording: still nothing
    act("key a key b click 1");
    logger.stop();
    EXPECT_TRUE(logger.keys().empty());
    EXPECT_EQ(logger.clicks().size(), 1u);
}

TEST_F(PointerLoggerLive, TheServerGoingAwayEndsLoggingQuietly) {
    PointerLogger logger;
    logger.start();
    test::runLoopFor(100ms);
    server_.stop();
    test::runLoopFor(200ms);
    const std::size_t samples = logger.samples().size();
    test::runLoopFor(200ms);
    EXPECT_EQ(logger.samples().size(), samples);
    logger.stop();
    EXPECT_EQ(logger.monitorCount(), 0u);
}

TEST(PointerLoggerNoDisplay, LogsNothingAndReportsNothing) {
    test::qtApp();
    test::ScopedDisplay nowhere(":9999");
    PointerLogger logger;
    logger.start();
    test::runLoopFor(100ms);
    logger.stop();
    EXPECT_TRUE(logger.samples().empty());
    EXPECT_TRUE(logger.result(0, {0, 0, 100, 100}, 10).cursor.empty());
}

}  // namespace
}  // namespace cvl
