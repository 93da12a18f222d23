#include "capture/HotKeys.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <thread>

#include "support/PrivateXServer.h"
#include "support/QtTestApp.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kKeyF = 'f';
constexpr std::uint32_t kControlShift = kHotKeyControl | kHotKeyShift;

// Gives the keys that type `a` and `b` each other's symbols, as a change of keyboard layout does.
bool swapKeys(const std::string& display, std::uint32_t a, std::uint32_t b) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return false;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
    bool done = false;
    if (map != nullptr) {
        const int per = map->keysyms_per_keycode;
        xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        int ka = -1, kb = -1;
        for (int k = 0; k < count; ++k) {
            if (ka < 0 && syms[k * per] == a) ka = k;
            if (kb < 0 && syms[k * per] == b) kb = k;
        }
        if (ka >= 0 && kb >= 0) {
            std::vector<xcb_keysym_t> rowA(syms + ka * per, syms + (ka + 1) * per);
            std::vector<xcb_keysym_t> rowB(syms + kb * per, syms + (kb + 1) * per);
            xcb_change_keyboard_mapping(c, 1, xcb_keycode_t(first + ka), std::uint8_t(per), rowB.data());
            xcb_change_keyboard_mapping(c, 1, xcb_keycode_t(first + kb), std::uint8_t(per), rowA.data());
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // both applied
            done = true;
        }
        free(map);
    }
    xcb_disconnect(c);
    return done;
}

class HotKeysLive : public test::OwnXDisplay {
protected:
    void SetUp() override {
        OwnXDisplay::SetUp();
        if (IsSkipped()) return;
        if (!test::haveXdotool()) GTEST_SKIP() << "needs xdotool";
        test::qtApp();
        keys = std::make_unique<HotKeys>();
    }

    void press(const std::string& combination) { ASSERT_TRUE(server_.run("xdotool key " + combination)); }

    std::unique_ptr<HotKeys> keys;
};

TEST_F(HotKeysLive, ControlAltSuperRRunsItsCallbackOnTheMainThread) {
    int calls = 0;
    std::thread::id ranOn;
    keys->registerHotKey(1, HotKeys::kRecordKey, HotKeys::kRecordModifiers, [&] {
        ++calls;
        ranOn = std::this_thread::get_id();
    });
    ASSERT_EQ(keys->refs().size(), 1u);
    ASSERT_TRUE(keys->refs()[0].has_value());

    press("ctrl+alt+super+r");
    EXPECT_TRUE(test::runLoopUntil([&] { return calls == 1; }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // With Num Lock on too.
    press("Num_Lock ctrl+alt+super+r Num_Lock");
    EXPECT_TRUE(test::runLoopUntil([&] { return calls == 2; }));
    test::runLoopFor(100ms);
    EXPECT_EQ(calls, 2);
}

TEST_F(HotKeysLive, IdentifiersKeepTheirOwnCallbacksAndReplaceOnReregistration) {
    std::vector<std::string> ran;
    keys->registerHotKey(1, HotKeys::kRecordKey, HotKeys::kRecordModifiers, [&] { ran.push_back("r"); });
    keys->registerHotKey(2, kKeyF, kControlShift, [&] { ran.push_back("f"); });
    EXPECT_TRUE(keys->installed());
    press("ctrl+shift+f ctrl+alt+super+r");
    EXPECT_TRUE(test::runLoopUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"f", "r"}));

    // A second registration under id 2 replaces its callback for every combination registered
    // under it.
    keys->registerHotKey(2, 'y', kControlShift, [&] { ran.push_back("f2"); });
    ran.clear();
    press("ctrl+shift+f ctrl+shift+y");
    EXPECT_TRUE(test::runLoopUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"f2", "f2"}));
    EXPECT_EQ(keys->refs().size(), 3u);
}

TEST_F(HotKeysLive, TheCallbackRunsAfterTheEventIsAnswered) {
    int calls = 0;
    keys->registerHotKey(5, HotKeys::kRecordKey, HotKeys::kRecordModifiers, [&] { ++calls; });
    EXPECT_EQ(keys->handleEvent(HotKeyEvent{{5}}), 0);
    EXPECT_EQ(calls, 0);  // queued, not called from inside the handler
    EXPECT_TRUE(test::runLoopUntil([&] { return calls == 1; }));

    // An identifier without a callback does nothing and is still answered as handled.
    EXPECT_EQ(keys->handleEvent(HotKeyEvent{{99}}), 0);
    test::runLoopFor(50ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(HotKeysLive, ARefusedRegistrationKeepsItsCallbackWithAnAbsentReference) {
    HotKeyService other(server_.display());
    ASSERT_TRUE(other.registerHotKey('r', kHotKeyControl | kHotKeyAlt | kHotKeySuper, {1}));
    int calls = 0;
    // The refusal is told to the caller, so the application can tell the user why.
    EXPECT_EQ(keys->registerHotKey(1, HotKeys::kRecordKey, HotKeys::kRecordModifiers, [&] { ++calls; }),
              HotKeys::Registration::taken);
    EXPECT_EQ(keys->registerHotKey(2, 0x10ffff /* a symbol no key types */, 0, [&] { ++calls; }), HotKeys::Registration::unavailable);
    EXPECT_EQ(keys->registerHotKey(3, kKeyF, kControlShift, [] {}),
              HotKeys::Registration::registered);
    ASSERT_EQ(keys->refs().size(), 3u);
    EXPECT_FALSE(keys->refs()[0].has_value());
    EXPECT_FALSE(keys->refs()[1].has_value());
    EXPECT_TRUE(keys->hasCallback(1));
    EXPECT_TRUE(keys->hasCallback(2));
    press("ctrl+alt+super+r");
    test::runLoopFor(150ms);
    EXPECT_EQ(calls, 0);
}

// After a layout change the hot key follows its letter to the key that now types it, and the key
// that typed it before no longer fires.
TEST_F(HotKeysLive, TheHotKeyFollowsItsLetterThroughAKeyboardMapChange) {
    int calls = 0;
    ASSERT_EQ(keys->registerHotKey(1, HotKeys::kRecordKey, HotKeys::kRecordModifiers, [&] { ++calls; }),
              HotKeys::Registration::registered);
    press("ctrl+alt+super+r");
    ASSERT_TRUE(test::runLoopUntil([&] { return calls == 1; }));

    // Swap the keys of R and T, as another layout would place them.
    ASSERT_TRUE(swapKeys(server_.display(), 'r', 't'));
    test::runLoopFor(200ms);  // the map change arrives and the combination is grabbed again

    press("ctrl+alt+super+r");  // xdotool types R with its new key
    EXPECT_TRUE(test::runLoopUntil([&] { return calls == 2; }));
    press("ctrl+alt+super+t");  // the key that used to be R
    test::runLoopFor(200ms);
    EXPECT_EQ(calls, 2);
}

TEST(HotKeysNoDisplay, RegistrationIsRefusedQuietly) {
    test::qtApp();
    test::ScopedDisplay nowhere(":9999");
    HotKeys keys;
    EXPECT_EQ(keys.registerHotKey(1, HotKeys::kRecordKey, HotKeys::kRecordModifiers, [] {}), HotKeys::Registration::unavailable);
    EXPECT_TRUE(keys.installed());
    ASSERT_EQ(keys.refs().size(), 1u);
    EXPECT_FALSE(keys.refs()[0].has_value());
    EXPECT_TRUE(keys.hasCallback(1));
}

}  // namespace
}  // namespace cvl
