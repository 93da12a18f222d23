/*
 * Turns raw XInput2 presses on the root window into InputEvents for registered monitors.
 * Construction opens the connection, finds the root window and the extension, and reads which
 * physical buttons and key codes mean what. Adding or removing a monitor recomputes the union of
 * the masks, and the server is asked again only when that union changes. dispatchPending() then
 * drains the connection's queue into a list, translating buttons and time stamps on the way, and
 * afterwards runs the handlers from that list, so handlers are free to change the monitor table.
 */
#include "platform/Input.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/MediaError.h"
#include "platform/HostClock.h"
#include "platform/Xcb.h"

namespace cvl {

namespace {

// An empty value and exactly "0" count as off; anything else turns the flag on, even "false" or
// "00".
bool envFlagSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace

double hostTimeOfServerStamp(std::uint32_t stampMilliseconds, double now) {
    // A press is read back within seconds of being made, or not at all; an age beyond that (or a
    // stamp ahead of now, which wraps to a huge age) is a clock that is not ours.
    constexpr std::uint32_t kLongestAge = 10'000;
    // Going through 64 bits keeps the low 32 bits of the host time, so it wraps at the same point
    // as the server's stamp.
    const auto nowMilliseconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now * 1000.0));
    // Unsigned subtraction stays right across the wrap: with stamp 4294967290 and nowMilliseconds
    // 4 the age is 10 ms. A stamp 5 ms ahead of now gives 4294967291, which the next test rejects.
    const std::uint32_t age = nowMilliseconds - stampMilliseconds;
    if (age > kLongestAge) return now;
    return now - age / 1000.0;
}

// Owned through conn_, so when the InputMonitor constructor throws after connecting, this
// destructor still disconnects.
struct InputMonitor::Connection {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    // Compared with the extension number of each generic event to pick out XInput's own.
    std::uint8_t xiOpcode = 0;
    bool xi22 = false;
    std::array<bool, 256> modifierKey{};  // key codes that only change modifiers (Shift, Control…)
    // Raw events name the physical button; the pointer map says which logical button it is (a
    // left-handed map makes the physical right button the primary one). Index: physical - 1.
    std::vector<std::uint8_t> buttonMap;

    // Clearing first means that a failed request leaves an empty map, and logicalButton() then
    // passes physical numbers through unchanged. The entries are copied because the reply that
    // holds them is freed on return.
    void readButtonMap() {
        buttonMap.clear();
        xcb::Reply<xcb_get_pointer_mapping_reply_t> reply(
            xcb_get_pointer_mapping_reply(c, xcb_get_pointer_mapping(c), nullptr));
        if (!reply) return;
        const std::uint8_t* map = xcb_get_pointer_mapping_map(reply.get());
        buttonMap.assign(map, map + xcb_get_pointer_mapping_map_length(reply.get()));
    }
    // With the map {3, 2, 1}, physical button 1 becomes 3 and is reported as a right press. A
    // button mapped to 0 is disabled and matches neither reported type.
    std::uint32_t logicalButton(std::uint32_t physical) const {
        if (physical >= 1 && physical <= buttonMap.size()) return buttonMap[physical - 1];
        return physical;
    }

    ~Connection() {
        if (c != nullptr) xcb_disconnect(c);
    }
};

InputMonitor::InputMonitor(const std::string& display) : conn_(std::make_unique<Connection>()) {
    int screenNumber = 0;
    conn_->c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    // xcb_connect() reports failure through the connection's error state, not through a null
    // pointer, and even a failed connection must be disconnected.
    if (xcb_connection_has_error(conn_->c) != 0) {
        throw MediaError(MediaError::Kind::noDevice, "could not connect to the X display" + (display.empty() ? std::string() : " " + display) +
                             " to follow the pointer");
    }
    const xcb_setup_t* setup = xcb_get_setup(conn_->c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // The iterator can only step forwards, so it walks to the screen number that the display
    // string selected; rem reaches 0 if there are fewer screens than that.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) throw MediaError(MediaError::Kind::noDevice, "the X display has no screen");
    conn_->root = it.data->root;

    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_->c, &xcb_input_id);
    if (ext != nullptr && ext->present) {
        conn_->xiOpcode = ext->major_opcode;
        // XInput2 needs the client to announce its version before its other requests. The server
        // answers with what it supports: 2.1 leaves xi22 false, 2.2 or 3.0 sets it.
        xcb::Reply<xcb_input_xi_query_version_reply_t> reply(
            xcb_input_xi_query_version_reply(conn_->c, xcb_input_xi_query_version(conn_->c, 2, 2), nullptr));
        conn_->xi22 = reply && (reply->major_version > 2 || (reply->major_version == 2 && reply->minor_version >= 2));
    }

    conn_->readButtonMap();

    // Modifier keys alone are not key presses (they type nothing); read which key codes they are.
    xcb::Reply<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(conn_->c, xcb_get_modifier_mapping(conn_->c), nullptr));
    if (map) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
        const int n = xcb_get_modifier_mapping_keycodes_length(map.get());
        for (int i = 0; i < n; ++i) {
            // Zero entries are unused slots in the modifier map, not key codes.
            if (codes[i] != 0) conn_->modifierKey[codes[i]] = true;
        }
    }
}

InputMonitor::~InputMonitor() = default;

std::optional<ScreenPoint> InputMonitor::pointerPosition() {
    xcb::Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(conn_->c, xcb_query_pointer(conn_->c, conn_->root), nullptr));
    if (!reply) return std::nullopt;
    return ScreenPoint{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

// The environment is read again on each call, so the answer is not cached.
bool InputMonitor::keyMonitoringAllowed() const { return conn_->xi22 && !envFlagSet("CVL_NO_KEY_MONITORING"); }

std::optional<InputMonitorToken> InputMonitor::addGlobalMonitor(InputEventMask mask, Handler handler) {
    constexpr InputEventMask known = kMouseDownMask | kKeyDownMask;
    if (!conn_->xi22 || (mask & known) == 0 || !handler) return std::nullopt;
    InputMonitorToken token = nextToken_++;
    // Unknown bits are dropped from the stored mask. The handler is held by shared_ptr so that
    // dispatchPending() can keep it alive while it runs, even if it removes its own monitor.
    monitors_.emplace(token, Monitor{mask & known, std::make_shared<Handler>(std::move(handler))});
    if (!updateSelection()) {
        // The monitor must go before the second call, so that the union is computed without it.
        // selected_ did not change on the failure, so that call usually finds nothing to send. The
        // token is used up and not handed out again.
        monitors_.erase(token);
        updateSelection();
        return std::nullopt;
    }
    return token;
}

void InputMonitor::removeMonitor(InputMonitorToken token) {
    if (monitors_.erase(token) > 0) updateSelection();
}

// Selects on the root window what all monitors together need. A mouse monitor (10) and a key
// monitor (1024) give 1034. The new selection replaces this client's previous one, so the whole
// union is sent each time, and zero bits end delivery once no monitor is left.
bool InputMonitor::updateSelection() {
    InputEventMask wanted = 0;
    for (const auto& [token, m] : monitors_) wanted |= m.mask;
    if (wanted == selected_) return true;

    std::uint32_t bits = 0;
    // One raw event covers every button, so a monitor for left presses alone still brings in right
    // ones; dispatchPending() filters them by each monitor's mask.
    if (wanted & kMouseDownMask) bits |= XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS;
    if (wanted & kKeyDownMask) bits |= XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS;
    // The request expects the mask words directly behind the header. The 1 in the header is the
    // number of 32-bit words that follow.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, bits};
    xcb::Reply<xcb_generic_error_t> error(
        xcb_request_check(conn_->c, xcb_input_xi_select_events_checked(conn_->c, conn_->root, 1, &selection.head)));
    if (error) return false;
    // Recorded only once the server has accepted, so after an error the next call compares against
    // what is really selected and tries again.
    selected_ = wanted;
    return true;
}

bool InputMonitor::connectionBroken() const { return xcb_connection_has_error(conn_->c) != 0; }

int InputMonitor::fd() const { return xcb_get_file_descriptor(conn_->c); }

// The reply's content is unused; what counts is that it comes after everything the server sent
// earlier on this connection. Waiting for it moves those events into xcb's queue, where
// dispatchPending() finds them.
void InputMonitor::sync() {
    xcb::Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(conn_->c, xcb_get_input_focus(conn_->c), nullptr));
}

int InputMonitor::dispatchPending() {
    // Collect first, then run: a handler may remove monitors or read the pointer.
    std::vector<InputEvent> events;
    while (xcb::Reply<xcb_generic_event_t> event{xcb_poll_for_event(conn_->c)}) {
        // The top bit only marks events sent by another client with SendEvent; the type is in the
        // lower seven.
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            // Sent to every client when a program (or the desktop's mouse settings) changes a map.
            if (reinterpret_cast<xcb_mapping_notify_event_t*>(event.get())->request == XCB_MAPPING_POINTER)
                conn_->readButtonMap();
            continue;
        }
        if (type != XCB_GE_GENERIC) continue;
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event.get());
        // Extensions share the generic event type, and event_type has a meaning only within one
        // extension, so the opcode is checked first.
        if (ge->extension != conn_->xiOpcode) continue;
        if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
            auto* raw = reinterpret_cast<xcb_input_raw_button_press_event_t*>(event.get());
            // Buttons 2 and 4 to 7 (middle, wheel) and extra buttons are not reported.
            const std::uint32_t button = conn_->logicalButton(raw->detail);
            // The time is fixed while collecting, so a slow handler for one event does not shift
            // the times of those after it.
            const double t = hostTimeOfServerStamp(raw->time, hostNow());
            if (button == 1) events.push_back({InputEventType::leftMouseDown, t});
            if (button == 3) events.push_back({InputEventType::rightMouseDown, t});
        } else if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS) {
            auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(event.get());
            // detail is a 32-bit field, so it is bounded before it indexes the 256-entry table.
            if (raw->detail < conn_->modifierKey.size() && conn_->modifierKey[raw->detail]) continue;
            events.push_back({InputEventType::keyDown, hostTimeOfServerStamp(raw->time, hostNow())});
        }
    }
    int calls = 0;
    for (const InputEvent& e : events) {
        // Tokens are gathered first because a handler may add or remove monitors, which could
        // invalidate an iterator over the map. A monitor added by a handler misses the current
        // event but sees the later ones of the same batch.
        std::vector<InputMonitorToken> targets;
        for (const auto& [token, m] : monitors_) {
            if (m.mask & inputEventMask(e.type)) targets.push_back(token);
        }
        for (InputMonitorToken token : targets) {
            auto it = monitors_.find(token);
            if (it == monitors_.end()) continue;  // removed by an earlier handler
            // This copy keeps the function object alive through the call if the handler removes
            // its own monitor.
            std::shared_ptr<Handler> handler = it->second.handler;
            (*handler)(e);
            ++calls;
        }
    }
    return calls;
}

}  // namespace cvl
