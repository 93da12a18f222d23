#include "platform/Activation.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/Xcb.h"

namespace cvl {

namespace {

// A window of our own, never mapped: startup messages name their sender's window, and the
// server's current time is read from a property change on it.
class Scratch {
public:
    explicit Scratch(const xcb::Connection& c) : c_(c), window_(xcb_generate_id(c.get())) {
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, window_, c.root(), -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    }
    ~Scratch() {
        xcb_destroy_window(c_.get(), window_);
        xcb_flush(c_.get());
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    xcb_window_t id() const { return window_; }

    // The server's time now: the time stamp of a property change it reports back.
    std::uint32_t serverTime() const {
        const xcb_atom_t atom = c_.atom("_CVL_TIME");
        xcb_change_property(c_.get(), XCB_PROP_MODE_APPEND, window_, atom, XCB_ATOM_CARDINAL, 32, 0, nullptr);
        xcb_flush(c_.get());
        while (xcb_generic_event_t* event = xcb_wait_for_event(c_.get())) {
            const bool found = (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
            const std::uint32_t time = found ? reinterpret_cast<xcb_property_notify_event_t*>(event)->time : 0;
            std::free(event);
            if (found) return time;
        }
        return 0;  // the connection broke
    }

private:
    const xcb::Connection& c_;
    xcb_window_t window_;
};

// Waits until the server has taken every request sent so far: requests still unread when the
// connection closes right after them may be dropped with it.
bool sync(const xcb::Connection& c) {
    xcb::Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    return reply && !c.failed();
}

// A value as the startup-notification protocol quotes it: in double quotes, with quotes and
// backslashes escaped.
std::string quotedValue(std::string_view value) {
    std::string out = "\"";
    for (char ch : value) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + '"';
}

}  // namespace

std::uint32_t launchTime(std::string_view startupId) {
    const auto at = startupId.rfind("_TIME");
    if (at == std::string_view::npos) return 0;
    const std::string_view digits = startupId.substr(at + 5);
    std::uint32_t time = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
    if (error != std::errc() || end == digits.data()) return 0;
    return time;
}

bool activateWindow(std::uint32_t window, std::uint32_t time, const char* displayName) {
    try {
        xcb::Connection c(displayName);
        if (time == 0) time = Scratch(c).serverTime();
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = c.atom("_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 1;  // asked for by an application
        event.data.data32[1] = time;
        xcb_send_event(c.get(), 0, c.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        return sync(c);
    } catch (...) {
        return false;
    }
}

bool endLaunch(std::string_view startupId, const char* displayName) {
    if (startupId.empty()) return true;
    try {
        xcb::Connection c(displayName);
        Scratch sender(c);
        // The text with its closing NUL, 20 bytes to a message: the first of type
        // _NET_STARTUP_INFO_BEGIN, the rest _NET_STARTUP_INFO.
        const std::string text = "remove: ID=" + quotedValue(startupId);
        const std::size_t length = text.size() + 1;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = sender.id();
        event.type = c.atom("_NET_STARTUP_INFO_BEGIN");
        const xcb_atom_t more = c.atom("_NET_STARTUP_INFO");
        constexpr std::size_t piece = sizeof event.data.data8;
        for (std::size_t sent = 0; sent < length; sent += piece) {
            std::memset(event.data.data8, 0, piece);
            std::memcpy(event.data.data8, text.c_str() + sent, std::min(piece, length - sent));
            xcb_send_event(c.get(), 0, c.root(), XCB_EVENT_MASK_PROPERTY_CHANGE,
                           reinterpret_cast<const char*>(&event));
            event.type = more;
        }
        return sync(c);
    } catch (...) {
        return false;
    }
}

}  // namespace cvl
