#pragma once
// The application's registry of global hot keys: key combinations that reach the application while
// any other application is in front. Each hot key is registered under a 32-bit identifier; a press
// runs the callback stored for that identifier on the main thread, after the key event itself has
// been answered (the callback is queued on the main thread's Qt event loop, never called from
// inside the event handling).
//
// A combination is an X key symbol with the modifiers that must be held (HotKeyModifier bits); the
// application's one hot key, kRecordKey with kRecordModifiers, is Ctrl+Alt+Super+R (Super is the
// Windows key). It also works with Num Lock or Caps Lock on.
//
// Main thread only, and a QCoreApplication must exist before the first registration. Hot keys are
// never unregistered; they last as long as the registry (for `shared()`, the process).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/HotKey.h"

class QObject;
class QSocketNotifier;

namespace cvl {

class HotKeys {
public:
    using Callback = std::function<void()>;

    // The hot key that starts and stops a recording: Ctrl+Alt+Super+R.
    static constexpr std::uint32_t kRecordKey = 0x72;  // the X key symbol of "r"
    static constexpr std::uint32_t kRecordModifiers = kHotKeyControl | kHotKeyAlt | kHotKeySuper;

    // The single registry of the application, made on first use.
    static HotKeys& shared();

    // A registry of its own, for tests; the application uses shared().
    HotKeys();
    ~HotKeys();
    HotKeys(const HotKeys&) = delete;
    HotKeys& operator=(const HotKeys&) = delete;

    // What a registration came to.
    enum class Registration {
        registered,
        taken,        // another program holds the combination: tell the user to free it or pick another
        unavailable,  // no X display, a symbol no key of this keyboard types, or a modifier its map lacks
    };

    // Stores `callback` under `id` (replacing an earlier one) and makes the key that types `keysym`,
    // with exactly the HotKeyModifier bits of `modifiers` held, a global hot key that reports `id`. A combination the system refuses keeps its
    // callback and leaves an absent reference; the answer says why, so the application can tell
    // the user. The hot key follows keyboard layout changes by itself.
    Registration registerHotKey(std::uint32_t id, std::uint32_t keysym, std::uint32_t modifiers, Callback callback);

    // The reference of each registration in order; empty where the registration failed.
    const std::vector<std::optional<HotKeyRef>>& refs() const { return refs_; }
    bool installed() const { return installed_; }
    bool hasCallback(std::uint32_t id) const { return handlers_.count(id) != 0; }

    // The hot-key event handler: queues the stored callback of the event's identifier on the main
    // thread and answers 0 (handled). An identifier without a callback does nothing.
    int handleEvent(const HotKeyEvent& event);

private:
    void install();
    void runCallback(std::uint32_t id);

    std::map<std::uint32_t, Callback> handlers_;
    std::vector<std::optional<HotKeyRef>> refs_;
    bool installed_ = false;

    std::unique_ptr<HotKeyService> service_;
    std::unique_ptr<QObject> context_;  // queued callbacks die with the registry
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace cvl
