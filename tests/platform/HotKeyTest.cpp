#include "platform/HotKey.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/MediaError.h"
#include "support/PrivateXServer.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSymR = 0x72;
constexpr std::uint32_t kSymF = 0x66;
constexpr std::uint32_t kControlAltSuper = kHotKeyControl | kHotKeyAlt | kHotKeySuper;

class HotKeyServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.ok() || !test::haveXdotool()) GTEST_SKIP() << "needs Xvfb and xdotool";
        service = std::make_unique<HotKeyService>(x.display());
        service->installHandler([this](const HotKeyEvent& e) {
            pressed.push_back(e.id.id);
            return 0;
        });
    }

    // Runs xdotool with `args` and collects the hot-key events that follow.
    std::vector<std::uint32_t> xdotool(const std::string& args) {
        pressed.clear();
        EXPECT_TRUE(x.run("xdotool " + args));
        auto deadline = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < deadline) {
            service->dispatchPending();
            std::this_thread::sleep_for(5ms);
        }
        return pressed;
    }

    test::PrivateXServer x;
    std::unique_ptr<HotKeyService> service;
    std::vector<std::uint32_t> pressed;
};

TEST_F(HotKeyServiceTest, ControlAltSuperRReachesItsIdentifierWithAnyLockState) {
    ASSERT_TRUE(service->registerHotKey(kSymR, kControlAltSuper, {7}));
    EXPECT_EQ(xdotool("key ctrl+alt+super+r"), std::vector<std::uint32_t>{7});

    // Num Lock and Caps Lock on, then both off again.
    ASSERT_TRUE(x.run("xdotool key Num_Lock"));
    EXPECT_EQ(xdotool("key ctrl+alt+super+r"), std::vector<std::uint32_t>{7});
    ASSERT_TRUE(x.run("xdotool key Caps_Lock"));
    EXPECT_EQ(xdotool("key ctrl+alt+super+r"), std::vector<std::uint32_t>{7});
    ASSERT_TRUE(x.run("xdotool key Num_Lock key Caps_Lock"));
    EXPECT_EQ(xdotool("key ctrl+alt+super+r"), std::vector<std::uint32_t>{7});
}

TEST_F(HotKeyServiceTest, AHeldCombinationCountsOncePerPress) {
    ASSERT_TRUE(service->registerHotKey(kSymR, kControlAltSuper, {4}));
    // Held long enough for the keyboard to repeat it many times.
    EXPECT_EQ(xdotool("keydown ctrl+alt+super+r sleep 1.2 keyup ctrl+alt+super+r"), std::vector<std::uint32_t>{4});
    EXPECT_EQ(xdotool("key ctrl+alt+super+r ctrl+alt+super+r"), (std::vector<std::uint32_t>{4, 4}));
}

TEST_F(HotKeyServiceTest, OtherCombinationsDoNotFire) {
    ASSERT_TRUE(service->registerHotKey(kSymR, kControlAltSuper, {1}));
    EXPECT_TRUE(xdotool("key r ctrl+r ctrl+alt+r alt+super+r ctrl+alt+super+shift+r ctrl+alt+super+t").empty());
}

TEST_F(HotKeyServiceTest, EachCombinationReportsItsOwnIdentifier) {
    ASSERT_TRUE(service->registerHotKey(kSymR, kControlAltSuper, {1}));
    ASSERT_TRUE(service->registerHotKey(kSymF, kHotKeyControl | kHotKeyShift, {2}));
    EXPECT_EQ(xdotool("key ctrl+shift+f ctrl+alt+super+r"), (std::vector<std::uint32_t>{2, 1}));
}

TEST_F(HotKeyServiceTest, ACombinationHeldByAnotherClientIsRefused) {
    HotKeyService other(x.display());
    ASSERT_TRUE(other.registerHotKey(kSymR, kControlAltSuper, {1}));
    EXPECT_FALSE(service->registerHotKey(kSymR, kControlAltSuper, {2}));
    EXPECT_FALSE(service->registerHotKey(0x10ffff, kHotKeyControl, {3}));  // a symbol no key produces
    EXPECT_TRUE(xdotool("key ctrl+alt+super+r").empty());
}

// Programs change the keyboard map while the user types (xdotool does for each key it types that the
// map lacks); the hot key is taken in again each time, and is never without its grab meanwhile, so a
// press at that moment still reaches it. A rival that asks for the combination all the while never
// gets it.
TEST_F(HotKeyServiceTest, AKeyboardMapChangeNeverLeavesTheCombinationFree) {
    ASSERT_TRUE(service->registerHotKey(kSymR, kControlAltSuper, {5}));
    xcb_connection_t* mapper = xcb_connect(x.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(mapper));
    const xcb_setup_t* setup = xcb_get_setup(mapper);
    const xcb_keycode_t spare = setup->max_keycode;
    xcb_get_keyboard_mapping_reply_t* map =
        xcb_get_keyboard_mapping_reply(mapper, xcb_get_keyboard_mapping(mapper, spare, 1), nullptr);
    ASSERT_NE(map, nullptr);
    const std::uint8_t perKey = map->keysyms_per_keycode;
    std::free(map);

    HotKeyService rival(x.display());
    for (int change = 0; change < 40; ++change) {
        std::vector<xcb_keysym_t> syms(perKey, change % 2 == 0 ? 0xffe0u /* F35 */ : 0u);
        xcb_change_keyboard_mapping(mapper, 1, spare, perKey, syms.data());
        std::free(xcb_get_input_focus_reply(mapper, xcb_get_input_focus(mapper), nullptr));
        std::atomic<bool> done{false};
        std::atomic<bool> taken{false};
        std::thread asking([&] {
            while (!done && !taken) taken = rival.registerHotKey(kSymR, kControlAltSuper, {9}).has_value();
        });
        const auto until = std::chrono::steady_clock::now() + 50ms;
        while (std::chrono::steady_clock::now() < until) service->dispatchPending();
        done = true;
        asking.join();
        ASSERT_FALSE(taken) << "the combination was free after map change " << change;
    }
    xcb_disconnect(mapper);
    EXPECT_EQ(xdotool("key ctrl+alt+super+r"), std::vector<std::uint32_t>{5});
}

TEST(HotKeyServiceConnect, UnreachableDisplayThrows) { EXPECT_THROW(HotKeyService(":9999"), MediaError); }

}  // namespace
}  // namespace cvl
