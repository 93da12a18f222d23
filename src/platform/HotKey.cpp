#include "platform/HotKey.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/MediaError.h"
#include "platform/Xcb.h"

namespace cvl {

namespace {

constexpr std::uint32_t kNumLockSym = 0xff7f;
constexpr std::uint32_t kAltLSym = 0xffe9;
constexpr std::uint32_t kAltRSym = 0xffea;
constexpr std::uint32_t kSuperLSym = 0xffeb;
constexpr std::uint32_t kSuperRSym = 0xffec;

// Every key code and modifier state at which `keycodes` with `modMask` are grabbed: the plain
// combination and its Caps Lock and Num Lock variants.
std::set<std::pair<std::uint8_t, std::uint16_t>> grabbedAt(const std::vector<std::uint8_t>& keycodes,
                                                            std::uint16_t modMask, std::uint16_t numLock) {
    std::set<std::pair<std::uint8_t, std::uint16_t>> at;
    for (std::uint16_t locks : {std::uint16_t(0), std::uint16_t(XCB_MOD_MASK_LOCK), numLock,
                                static_cast<std::uint16_t>(numLock | XCB_MOD_MASK_LOCK)})
        for (std::uint8_t code : keycodes) at.insert({code, static_cast<std::uint16_t>(modMask | locks)});
    return at;
}

}  // namespace

struct HotKeyService::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_key_symbols_t* syms = nullptr;
    std::uint16_t numLock = 0;  // the modifier bit of Num Lock; 0 when the keymap has none

    ~Connection() {
        if (syms != nullptr) xcb_key_symbols_free(syms);
        if (c != nullptr) xcb_disconnect(c);
    }

    std::vector<std::uint8_t> keycodesFor(std::uint32_t keysym) const {
        std::vector<std::uint8_t> out;
        xcb::Reply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(syms, keysym));
        if (!codes) return out;
        for (const xcb_keycode_t* k = codes.get(); *k != XCB_NO_SYMBOL; ++k) {
            if (std::find(out.begin(), out.end(), *k) == out.end()) out.push_back(*k);
        }
        return out;
    }

    // The modifier bit (Shift..Mod5) whose row of the modifier map holds a key producing one of
    // `keysyms`; 0 when none does.
    std::uint16_t modifierBitFor(std::initializer_list<std::uint32_t> keysyms) const {
        xcb::Reply<xcb_get_modifier_mapping_reply_t> map(
            xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
        if (!map) return 0;
        const xcb_keycode_t* rows = xcb_get_modifier_mapping_keycodes(map.get());
        const int perRow = map->keycodes_per_modifier;
        for (std::uint32_t sym : keysyms) {
            for (std::uint8_t code : keycodesFor(sym)) {
                for (int row = 0; row < 8; ++row) {
                    for (int i = 0; i < perRow; ++i) {
                        if (rows[row * perRow + i] == code) return static_cast<std::uint16_t>(1u << row);
                    }
                }
            }
        }
        return 0;
    }
};

HotKeyService::HotKeyService(const std::string& display) : conn_(std::make_unique<Connection>()) {
    int screenNumber = 0;
    conn_->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (xcb_connection_has_error(conn_->c) != 0) {
        throw MediaError(MediaError::Kind::noDevice, "could not connect to the X display to register global hot keys");
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_->c));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) throw MediaError(MediaError::Kind::noDevice, "the X display has no screen");
    conn_->root = it.data->root;
    conn_->syms = xcb_key_symbols_alloc(conn_->c);
    if (conn_->syms == nullptr) throw MediaError(MediaError::Kind::noDevice, "could not read the keyboard map");
    conn_->numLock = conn_->modifierBitFor({kNumLockSym});
}

HotKeyService::~HotKeyService() = default;

void HotKeyService::installHandler(Handler handler) { handler_ = std::move(handler); }

std::optional<HotKeyRef> HotKeyService::registerHotKey(std::uint32_t keysym, std::uint32_t modifiers, HotKeyId id) {
    Grab g{keysym, modifiers, id, {}, 0};
    lastRefusal_ = grab(g);
    if (lastRefusal_) return std::nullopt;
    grabs_.push_back(std::move(g));
    return static_cast<HotKeyRef>(grabs_.size());
}

std::optional<HotKeyRefusal> HotKeyService::grab(Grab& g) {
    g.keycodes.clear();
    std::vector<std::uint8_t> keycodes = conn_->keycodesFor(g.keysym);
    if (keycodes.empty()) return HotKeyRefusal::noKey;

    std::uint16_t mods = 0;
    if (g.modifiers & kHotKeyShift) mods |= XCB_MOD_MASK_SHIFT;
    if (g.modifiers & kHotKeyControl) mods |= XCB_MOD_MASK_CONTROL;
    if (g.modifiers & kHotKeyAlt) {
        std::uint16_t bit = conn_->modifierBitFor({kAltLSym, kAltRSym});
        if (bit == 0) return HotKeyRefusal::noModifier;
        mods |= bit;
    }
    if (g.modifiers & kHotKeySuper) {
        std::uint16_t bit = conn_->modifierBitFor({kSuperLSym, kSuperRSym});
        if (bit == 0) return HotKeyRefusal::noModifier;
        mods |= bit;
    }
    const std::uint16_t numLock = conn_->numLock;
    std::vector<std::uint16_t> lockStates{XCB_MOD_MASK_LOCK};
    if (numLock != 0)
        lockStates.insert(lockStates.end(), {numLock, static_cast<std::uint16_t>(numLock | XCB_MOD_MASK_LOCK)});

    // The plain combination decides whether the hot key exists; the lock variants only widen it.
    for (std::uint8_t code : keycodes) {
        xcb::Reply<xcb_generic_error_t> error(xcb_request_check(
            conn_->c,
            xcb_grab_key_checked(conn_->c, 1, conn_->root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
        if (error) {
            for (std::uint8_t done : keycodes) {
                if (done == code) break;
                xcb_ungrab_key(conn_->c, done, conn_->root, mods);
            }
            xcb_flush(conn_->c);
            return HotKeyRefusal::taken;
        }
    }
    for (std::uint16_t locks : lockStates) {
        if ((locks & mods) != 0) continue;  // a lock bit that is also a wanted modifier
        for (std::uint8_t code : keycodes) {
            xcb_grab_key(conn_->c, 1, conn_->root, static_cast<std::uint16_t>(mods | locks), code, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC);
        }
    }
    xcb_flush(conn_->c);
    g.keycodes = std::move(keycodes);
    g.modMask = mods;
    return std::nullopt;
}

void HotKeyService::regrabAll() {
    // The new grabs are made before the old ones go, and only what the new maps moved goes: a hot
    // key pressed while another program changes the keyboard map (xdotool does while it types) is
    // never without its grab.
    std::set<std::pair<std::uint8_t, std::uint16_t>> before;
    for (const Grab& g : grabs_) before.merge(grabbedAt(g.keycodes, g.modMask, conn_->numLock));
    conn_->numLock = conn_->modifierBitFor({kNumLockSym});
    // A combination that the new map cannot make stays registered, and comes back with a map that can.
    std::set<std::pair<std::uint8_t, std::uint16_t>> now;
    for (Grab& g : grabs_) {
        grab(g);
        now.merge(grabbedAt(g.keycodes, g.modMask, conn_->numLock));
    }
    for (const auto& [code, mods] : before) {
        if (!now.contains({code, mods})) xcb_ungrab_key(conn_->c, code, conn_->root, mods);
    }
    xcb_flush(conn_->c);
}

bool HotKeyService::connectionBroken() const { return xcb_connection_has_error(conn_->c) != 0; }

int HotKeyService::fd() const { return xcb_get_file_descriptor(conn_->c); }

int HotKeyService::dispatchPending() {
    std::vector<HotKeyId> pressed;
    const std::uint16_t ignored = static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | conn_->numLock);
    while (xcb::Reply<xcb_generic_event_t> event{xcb_poll_for_event(conn_->c)}) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event.get());
            if (mapping->request == XCB_MAPPING_POINTER) continue;
            xcb_refresh_keyboard_mapping(conn_->syms, mapping);
            regrabAll();
            continue;
        }
        if (type == XCB_KEY_RELEASE) {
            auto* key = reinterpret_cast<xcb_key_release_event_t*>(event.get());
            lastRelease_[key->detail] = key->time;
            continue;
        }
        if (type != XCB_KEY_PRESS) continue;
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event.get());
        // A held key repeats as release-press pairs with one time stamp; only the first press of
        // a hold counts, as it would for a key that does not repeat.
        if (auto it = lastRelease_.find(key->detail); it != lastRelease_.end() && it->second == key->time) continue;
        const std::uint16_t held = key->state & static_cast<std::uint16_t>(~ignored) & 0xff;
        // The latest registration of a combination wins, as the server's grab does.
        for (auto g = grabs_.rbegin(); g != grabs_.rend(); ++g) {
            if (!g->keycodes.empty() && g->modMask == held &&
                std::find(g->keycodes.begin(), g->keycodes.end(), key->detail) != g->keycodes.end()) {
                pressed.push_back(g->id);
                break;
            }
        }
    }
    int calls = 0;
    for (const HotKeyId& id : pressed) {
        if (!handler_) continue;
        handler_(HotKeyEvent{id});
        ++calls;
    }
    return calls;
}

}  // namespace cvl
