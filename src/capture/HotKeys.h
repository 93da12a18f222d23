#pragma once
// The application's registry of global hot keys: key combinations that reach the application while
// any other application is in front. Each hot key is registered under a 32-bit identifier; a press
// runs the callback stored for that identifier on the main thread, after the key event itself has
// been answered (the callback is queued on the main thread's Qt event loop, never called from
// inside the event handling).
//
// Key codes and modifier masks are given in the Mac keyboard's numbering that the rest of the
// application uses: `kKeyR` (15) with `kControlKey | kOptionKey | kCommandKey` (0x1900) is
// Control-Option-Command-R. On X11, Option is Alt and Command is Super (the Windows key), so that
// hot key is Ctrl+Alt+Super+R; it also works with Num Lock or Caps Lock on.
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

    // Mac virtual key codes (ANSI layout) and Carbon modifier bits.
    static constexpr int kKeyR = 15;
    static constexpr int kCommandKey = 0x0100;
    static constexpr int kShiftKey = 0x0200;
    static constexpr int kOptionKey = 0x0800;
    static constexpr int kControlKey = 0x1000;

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
        unavailable,  // no X display, a key this keyboard lacks, or a modifier its map lacks
    };

    // Stores `callback` under `id` (replacing an earlier one) and makes `key` with the modifiers of
    // `mods` a global hot key that reports `id`. A combination the system refuses keeps its
    // callback and leaves an absent reference; the answer says why, so the application can tell
    // the user. The hot key follows keyboard layout changes by itself.
    Registration registerHotKey(std::uint32_t id, int key, int mods, Callback callback);

    // The reference of each registration in order; empty where the registration failed.
    const std::vector<std::optional<HotKeyRef>>& refs() const { return refs_; }
    bool installed() const { return installed_; }
    bool hasCallback(std::uint32_t id) const { return handlers_.count(id) != 0; }

    // The hot-key event handler: queues the stored callback of the event's identifier on the main
    // thread and answers 0 (handled). An identifier without a callback does nothing.
    int handleEvent(const HotKeyEvent& event);

    // The X key symbol of a Mac virtual key code (letters, digits, Return, Tab, Space, Escape and
    // punctuation of the ANSI layout); empty for codes without one.
    static std::optional<std::uint32_t> keysymForKeyCode(int key);
    // The HotKeyModifier bits for a Carbon modifier mask.
    static std::uint32_t modifiersForCarbonMask(int mods);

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
