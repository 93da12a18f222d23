#pragma once
// Global hot keys on X11: key combinations that reach this process whichever application is in
// front, made with passive key grabs (XGrabKey) on the root window.
//
// A combination is grabbed once for each key code that produces the key symbol and once more for
// every state of Num Lock and Caps Lock, so that the hot key works whether or not those locks are
// on. Alt and Super are resolved to the modifier bits that the server's modifier map gives Alt_L
// and Super_L (Mod1 and Mod4 on usual keymaps).
//
// The service has its own X connection and never blocks on it. Its owner watches fd() for
// readability and calls dispatchPending() (also before its loop sleeps: replies read while
// registering can pull events into the connection's queue). The installed handler runs inside
// dispatchPending(), on the calling thread; the object is not thread-safe.
//
// Key codes depend on the keyboard layout: when the server announces a new keyboard or modifier
// map (a layout switch with setxkbmap, xmodmap), dispatchPending() grabs every registered
// combination again at the key codes that now produce its symbol, so the same letter keeps firing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvl {

// The identifier record that travels with each hot-key event.
struct HotKeyId {
    std::uint32_t id = 0;
};

struct HotKeyEvent {
    HotKeyId id;  // the record given when the pressed combination was registered
};

// Modifiers that must be held, as a sum of these bits.
enum HotKeyModifier : std::uint32_t {
    kHotKeyShift = 1u << 0,
    kHotKeyControl = 1u << 1,
    kHotKeyAlt = 1u << 2,
    kHotKeySuper = 1u << 3,
};

// The handle of one registered combination.
using HotKeyRef = std::uint64_t;

// Why a combination could not be made a hot key.
enum class HotKeyRefusal {
    noKey,       // no key of this keyboard produces the symbol
    noModifier,  // a modifier the combination needs has no bit on this keymap
    taken,       // another program already holds the combination
};

class HotKeyService {
public:
    // Answers a status; 0 means handled. The status is not acted on: X has no event propagation
    // for passive grabs.
    using Handler = std::function<int(const HotKeyEvent&)>;

    // Connects to `display` (DISPLAY when empty). Throws MediaError when the server cannot be reached.
    explicit HotKeyService(const std::string& display = {});
    ~HotKeyService();
    HotKeyService(const HotKeyService&) = delete;
    HotKeyService& operator=(const HotKeyService&) = delete;

    // Sets the one handler for hot-key-pressed events, replacing any earlier one.
    void installHandler(Handler handler);

    // Grabs `keysym` (an X key symbol, e.g. 0x72 for "r") with exactly the `modifiers` held (plus
    // any lock state). Empty when the combination cannot be made a hot key: no key code produces
    // the symbol, a modifier has no bit on this keymap, or another client already holds the grab.
    // A later registration of the same combination takes its events over. lastRefusal() says why
    // the latest registration failed.
    std::optional<HotKeyRef> registerHotKey(std::uint32_t keysym, std::uint32_t modifiers, HotKeyId id);
    std::optional<HotKeyRefusal> lastRefusal() const { return lastRefusal_; }

    int fd() const;
    // The server went away; fd() then stays readable for ever, so the owner stops watching it.
    bool connectionBroken() const;
    // Reads every event already received and calls the handler once per press of a registered
    // combination (a held combination counts once, however long the keyboard repeats it). Returns the number of handler
    // calls.
    int dispatchPending();

private:
    struct Connection;
    struct Grab {
        std::uint32_t keysym;
        std::uint32_t modifiers;  // HotKeyModifier bits, as registered
        HotKeyId id;
        std::vector<std::uint8_t> keycodes;  // where it is grabbed now; empty when it is not
        std::uint16_t modMask = 0;           // the X modifier bits that must be held
    };
    // Grabs `grab` at the key codes and modifier bits of the current maps (filling them in).
    std::optional<HotKeyRefusal> grab(Grab& grab);
    void regrabAll();

    std::unique_ptr<Connection> conn_;
    Handler handler_;
    std::vector<Grab> grabs_;
    std::map<std::uint8_t, std::uint32_t> lastRelease_;  // key code -> server time of its last release
    std::optional<HotKeyRefusal> lastRefusal_;
};

}  // namespace cvl
