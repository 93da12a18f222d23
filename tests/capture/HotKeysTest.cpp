#include "capture/HotKeys.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/PrivateXServer.h"
#include "support/QtTestApp.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

constexpr int kControlOptionCommand = HotKeys::kControlKey | HotKeys::kOptionKey | HotKeys::kCommandKey;
constexpr int kKeyF = 3;

TEST(HotKeysTranslation, MacKeyCodesAndModifiers) {
    EXPECT_EQ(kControlOptionCommand, 0x1900);
    EXPECT_EQ(HotKeys::keysymForKeyCode(HotKeys::kKeyR), std::optional<std::uint32_t>('r'));
    EXPECT_EQ(HotKeys::keysymForKeyCode(kKeyF), std::optional<std::uint32_t>('f'));
    EXPECT_EQ(HotKeys::keysymForKeyCode(29), std::optional<std::uint32_t>('0'));
    EXPECT_EQ(HotKeys::keysymForKeyCode(10), std::nullopt);
    EXPECT_EQ(HotKeys::keysymForKeyCode(-1), std::nullopt);
    EXPECT_EQ(HotKeys::keysymForKeyCode(200), std::nullopt);
    EXPECT_EQ(HotKeys::modifiersForCarbonMask(0x1900), kHotKeyControl | kHotKeyAlt | kHotKeySuper);
    EXPECT_EQ(HotKeys::modifiersForCarbonMask(0x0200), kHotKeyShift);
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
    keys->registerHotKey(1, HotKeys::kKeyR, kControlOptionCommand, [&] {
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
    keys->registerHotKey(1, HotKeys::kKeyR, kControlOptionCommand, [&] { ran.push_back("r"); });
    keys->registerHotKey(2, kKeyF, HotKeys::kControlKey | HotKeys::kShiftKey, [&] { ran.push_back("f"); });
    EXPECT_TRUE(keys->installed());
    press("ctrl+shift+f ctrl+alt+super+r");
    EXPECT_TRUE(test::runLoopUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"f", "r"}));

    // A second registration under id 2 replaces its callback for every combination registered
    // under it.
    keys->registerHotKey(2, 16 /* Y */, HotKeys::kControlKey | HotKeys::kShiftKey, [&] { ran.push_back("f2"); });
    ran.clear();
    press("ctrl+shift+f ctrl+shift+y");
    EXPECT_TRUE(test::runLoopUntil([&] { return ran.size() == 2; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"f2", "f2"}));
    EXPECT_EQ(keys->refs().size(), 3u);
}

TEST_F(HotKeysLive, TheCallbackRunsAfterTheEventIsAnswered) {
    int calls = 0;
    keys->registerHotKey(5, HotKeys::kKeyR, kControlOptionCommand, [&] { ++calls; });
    EXPECT_EQ(keys->handleEvent(HotKeyEvent{{HotKeys::kSignature, 5}}), 0);
    EXPECT_EQ(calls, 0);  // queued, not called from inside the handler
    EXPECT_TRUE(test::runLoopUntil([&] { return calls == 1; }));

    // An identifier without a callback does nothing and is still answered as handled.
    EXPECT_EQ(keys->handleEvent(HotKeyEvent{{0, 99}}), 0);
    test::runLoopFor(50ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(HotKeysLive, ARefusedRegistrationKeepsItsCallbackWithAnAbsentReference) {
    HotKeyService other(server_.display());
    ASSERT_TRUE(other.registerHotKey('r', kHotKeyControl | kHotKeyAlt | kHotKeySuper, {0, 1}));
    int calls = 0;
    keys->registerHotKey(1, HotKeys::kKeyR, kControlOptionCommand, [&] { ++calls; });
    keys->registerHotKey(2, 10 /* no key symbol */, 0, [&] { ++calls; });
    ASSERT_EQ(keys->refs().size(), 2u);
    EXPECT_FALSE(keys->refs()[0].has_value());
    EXPECT_FALSE(keys->refs()[1].has_value());
    EXPECT_TRUE(keys->hasCallback(1));
    EXPECT_TRUE(keys->hasCallback(2));
    press("ctrl+alt+super+r");
    test::runLoopFor(150ms);
    EXPECT_EQ(calls, 0);
}

TEST(HotKeysNoDisplay, RegistrationIsRefusedQuietly) {
    test::qtApp();
    test::ScopedDisplay nowhere(":9999");
    HotKeys keys;
    keys.registerHotKey(1, HotKeys::kKeyR, kControlOptionCommand, [] {});
    EXPECT_TRUE(keys.installed());
    ASSERT_EQ(keys.refs().size(), 1u);
    EXPECT_FALSE(keys.refs()[0].has_value());
    EXPECT_TRUE(keys.hasCallback(1));
}

}  // namespace
}  // namespace cvl
