#include "platform/Input.h"
#include "platform/InputTicker.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/MediaError.h"
#include "platform/HostClock.h"
#include "support/PrivateXServer.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

class InputMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.ok() || !test::haveXdotool()) GTEST_SKIP() << "needs Xvfb and xdotool";
        monitor = std::make_unique<InputMonitor>(x.display());
    }

    // Dispatches until `want` handler calls have been seen (a ceiling of 30 s only stops a test
    // that would otherwise wait for ever).
    int pump(int want) {
        int seen = 0;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (seen < want && std::chrono::steady_clock::now() < deadline) {
            monitor->sync();
            seen += monitor->dispatchPending();
            if (seen < want) std::this_thread::sleep_for(5ms);
        }
        return seen;
    }

    // Presses a key that a monitor of its own counts, and dispatches until that press is seen:
    // the server sends events in order, so every event before it has been dispatched by then.
    // Key presses still undispatched when it is called reach the marker too, so a test first
    // waits (pump) for the events it expects. Returns the handler calls besides the marker's;
    // the marker's monitor is gone again on return.
    int pumpUntilMarker() {
        int marks = 0;
        const auto marker = monitor->addGlobalMonitor(kKeyDownMask, [&](const InputEvent&) { ++marks; });
        EXPECT_TRUE(marker.has_value());
        EXPECT_TRUE(x.run("xdotool key F12"));
        int others = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (marks == 0 && std::chrono::steady_clock::now() < deadline) {
            monitor->sync();
            others += monitor->dispatchPending();
            if (marks == 0) std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(marks, 1) << "the marker key never arrived";
        if (marker) monitor->removeMonitor(*marker);
        return others - marks;
    }

    test::PrivateXServer x;
    std::unique_ptr<InputMonitor> monitor;
};

TEST_F(InputMonitorTest, PointerPositionFollowsThePointer) {
    for (auto [px, py] : {std::pair{0, 0}, std::pair{720, 225}, std::pair{1919, 1079}}) {
        ASSERT_TRUE(x.run("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py)));
        auto p = monitor->pointerPosition();
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(*p, (ScreenPoint{double(px), double(py)}));
    }
}

TEST_F(InputMonitorTest, MouseMonitorSeesLeftAndRightButtonsOnly) {
    std::vector<InputEventType> seen;
    auto token = monitor->addGlobalMonitor(kMouseDownMask, [&](const InputEvent& e) { seen.push_back(e.type); });
    ASSERT_TRUE(token.has_value());
    // Middle button and wheel clicks, and key presses, must not reach a mouse monitor.
    ASSERT_TRUE(x.run("xdotool click 1 click 2 click 4 key a click 3"));
    pump(2);
    pumpUntilMarker();  // nothing more came after them (the release of button 3, say)
    EXPECT_EQ(seen, (std::vector{InputEventType::leftMouseDown, InputEventType::rightMouseDown}));

    monitor->removeMonitor(*token);
    EXPECT_EQ(monitor->monitorCount(), 0u);
    ASSERT_TRUE(x.run("xdotool click 1"));
    EXPECT_EQ(pumpUntilMarker(), 0);
    EXPECT_EQ(seen.size(), 2u);
}

// Clicks are logical: with a left-handed map the physical right button is the primary one, and the
// map may change while the monitor runs.
TEST_F(InputMonitorTest, ClicksFollowTheButtonMap) {
    std::vector<InputEventType> seen;
    ASSERT_TRUE(monitor->addGlobalMonitor(kMouseDownMask, [&](const InputEvent& e) { seen.push_back(e.type); }));
    auto setMap = [&](std::vector<std::uint8_t> map) {
        xcb_connection_t* c = xcb_connect(x.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(c));
        const xcb_get_pointer_mapping_reply_t* current =
            xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr);
        ASSERT_NE(current, nullptr);
        const int length = xcb_get_pointer_mapping_map_length(current);
        free(const_cast<xcb_get_pointer_mapping_reply_t*>(current));
        for (int b = int(map.size()) + 1; b <= length; ++b) map.push_back(std::uint8_t(b));
        free(xcb_set_pointer_mapping_reply(c, xcb_set_pointer_mapping(c, std::uint8_t(map.size()), map.data()),
                                           nullptr));
        xcb_disconnect(c);
    };
    setMap({3, 2, 1});
    ASSERT_TRUE(x.run("xdotool click 3"));  // the left-handed primary button
    pump(1);
    ASSERT_TRUE(x.run("xdotool click 1"));
    pump(1);
    setMap({1, 2, 3});
    ASSERT_TRUE(x.run("xdotool click 1"));
    pump(1);
    EXPECT_EQ(seen, (std::vector{InputEventType::leftMouseDown, InputEventType::rightMouseDown,
                                 InputEventType::leftMouseDown}));
}

TEST_F(InputMonitorTest, KeyMonitorCountsTypingPressesNotReleasesOrModifiers) {
    ASSERT_TRUE(monitor->keyMonitoringAllowed());
    int keys = 0;
    int clicks = 0;
    ASSERT_TRUE(monitor->addGlobalMonitor(kKeyDownMask, [&](const InputEvent&) { ++keys; }));
    ASSERT_TRUE(monitor->addGlobalMonitor(kMouseDownMask, [&](const InputEvent&) { ++clicks; }));
    ASSERT_TRUE(x.run("xdotool key a key b key shift+c key Control_L"));
    pump(3);
    pumpUntilMarker();  // Control_L, after c, typed nothing either
    EXPECT_EQ(keys, 4);  // a, b, c and the marker; Shift and Control alone type nothing
    EXPECT_EQ(clicks, 0);
}

TEST_F(InputMonitorTest, AHandlerMayRemoveAnotherMonitor) {
    std::optional<InputMonitorToken> second;
    int firstCalls = 0;
    int secondCalls = 0;
    auto first = monitor->addGlobalMonitor(kMouseDownMask, [&](const InputEvent&) {
        ++firstCalls;
        if (second) monitor->removeMonitor(*second);
    });
    second = monitor->addGlobalMonitor(kMouseDownMask, [&](const InputEvent&) { ++secondCalls; });
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(x.run("xdotool click 1"));
    pump(1);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
}

TEST_F(InputMonitorTest, MasksWithoutKnownTypesInstallNothing) {
    EXPECT_FALSE(monitor->addGlobalMonitor(0, [](const InputEvent&) {}));
    EXPECT_FALSE(monitor->addGlobalMonitor(InputEventMask{1} << 2, [](const InputEvent&) {}));  // right mouse up
    EXPECT_FALSE(monitor->addGlobalMonitor(kMouseDownMask, nullptr));
    EXPECT_EQ(monitor->monitorCount(), 0u);
}

TEST_F(InputMonitorTest, KeyMonitoringCanBeSwitchedOff) {
    ::setenv("CVL_NO_KEY_MONITORING", "1", 1);
    EXPECT_FALSE(monitor->keyMonitoringAllowed());
    ::setenv("CVL_NO_KEY_MONITORING", "0", 1);
    EXPECT_TRUE(monitor->keyMonitoringAllowed());
    ::unsetenv("CVL_NO_KEY_MONITORING");
}

// A handler that runs late still learns when the press was made.
TEST_F(InputMonitorTest, APressCarriesTheTimeTheServerTookItIn) {
    std::vector<InputEvent> seen;
    ASSERT_TRUE(monitor->addGlobalMonitor(kMouseDownMask | kKeyDownMask,
                                          [&](const InputEvent& e) { seen.push_back(e); }));
    const double before = hostNow();
    ASSERT_TRUE(x.run("xdotool click 1 key a"));
    const double made = hostNow();
    std::this_thread::sleep_for(300ms);
    pump(2);
    ASSERT_EQ(seen.size(), 2u);
    for (const InputEvent& e : seen) {
        EXPECT_GE(e.time, before - 0.005);  // the server's stamp is whole milliseconds
        EXPECT_LE(e.time, made);
    }
    EXPECT_LE(seen[0].time, seen[1].time);
}

// Host-clock seconds from a server stamp in milliseconds that wraps every 49.7 days.
TEST(InputServerStamp, MapsOnlyARecentStampOfOurOwnClock) {
    const double wrap = 4294967.296;  // 2^32 ms in seconds
    struct Case {
        const char* what;
        std::uint32_t stamp;
        double now;
        double expected;
    } cases[] = {
        {"a quarter second old", 1'000'000, 1000.25, 1000.0},
        {"just now", 1'000'250, 1000.2504, 1000.2504},
        {"across the wrap", 4294967'000u, wrap + 0.5, wrap - 0.296},
        {"ten seconds old", 1'000'000, 1010.0, 1000.0},
        {"too old to be a press read now", 1'000'000, 1010.5, 1010.5},
        {"ahead of now: another machine's clock", 1'000'500, 1000.25, 1000.25},
    };
    for (const Case& c : cases) EXPECT_NEAR(hostTimeOfServerStamp(c.stamp, c.now), c.expected, 1e-3) << c.what;
}

TEST(InputMonitorConnect, UnreachableDisplayThrows) { EXPECT_THROW(InputMonitor(":9999"), MediaError); }

// Each answer counts the period ends that fell between two reads. The bounds are taken on the
// same monotonic clock around the reads, so they hold however late a loaded machine runs the test.
TEST(InputTicker, CoalescesMissedTicks) {
    using Clock = std::chrono::steady_clock;
    constexpr auto period = 10ms;
    // Whole periods in a stretch of time: at least this many period ends fall inside it, and at
    // most one more.
    const auto periods = [&](Clock::duration d) { return std::uint64_t(std::max<Clock::rep>(d / period, 0)); };
    const auto made = Clock::now();
    InputTicker ticker(period);
    const auto ready = Clock::now();
    const std::uint64_t first = ticker.acknowledge();
    const auto readBefore = Clock::now();
    // Right away: none, unless the machine stalled for a whole period since the timer started.
    EXPECT_LE(first, periods(readBefore - made));
    std::this_thread::sleep_for(55ms);
    const auto sleptFrom = Clock::now();
    const std::uint64_t n = ticker.acknowledge();
    const auto readAfter = Clock::now();
    // The ticks missed while the loop slept come as one answer.
    EXPECT_GE(n, 4u);
    EXPECT_GE(n, periods(sleptFrom - readBefore));
    EXPECT_LE(n, periods(readAfter - ready) + 1);
    // Read again at once: only what passed since, not the same ticks again.
    const std::uint64_t again = ticker.acknowledge();
    EXPECT_LE(again, periods(Clock::now() - sleptFrom) + 1);
    EXPECT_THROW(InputTicker(0ns), MediaError);
}

}  // namespace
}  // namespace cvl
