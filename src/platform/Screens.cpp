/*
 * Asks an X server over XCB which monitors and windows can be captured, and whether a compositor
 * runs. Each public query opens its own connection and drops it on return, so nothing is
 * remembered between calls. A listing first reads the displays, then looks up the atoms, then
 * tests for a live window manager, because that answer decides where the window list comes from.
 * Windows are then described one by one through separate requests, so one may vanish halfway; a
 * missing reply is taken as "not there", and only failing to connect throws.
 */
#include "platform/Screens.h"

#include <xcb/randr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/MediaError.h"
#include "platform/Xcb.h"

namespace cvl {

namespace xcb {

Connection::Connection(const char* displayName) {
    int screenNumber = 0;
    // The X server may refuse a connection made just as other clients go away; a few quick
    // retries ride that out, a display that is really missing still fails within a quarter second.
    for (int attempt = 0; attempt < 10; ++attempt) {
        conn_ = xcb_connect(displayName, &screenNumber);
        // xcb_connect reports failure through an error object rather than null, and that object
        // still has to be released with xcb_disconnect before the next attempt.
        if (!xcb_connection_has_error(conn_)) break;
        xcb_disconnect(conn_);
        conn_ = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (conn_ == nullptr) {
        const char* shown = displayName ? displayName : std::getenv("DISPLAY");
        throw MediaError(MediaError::Kind::noDevice, std::string("could not connect to the X display ") + (shown ? shown : "(DISPLAY is not set)"));
    }
    // The screen number comes from the display name: ":0.1" gives 1, so the iterator moves one
    // step past the first root.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    screen_ = it.data;
    screenNumber_ = screenNumber;
    if (screen_ == nullptr) {
        // The destructor does not run when a constructor throws, so the connection has to be
        // closed here.
        xcb_disconnect(conn_);
        throw MediaError(MediaError::Kind::noDevice, "the X display has no screen");
    }
}

Connection::~Connection() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
}

// With onlyIfExists the server creates nothing, and a name nobody has interned gives
// XCB_ATOM_NONE. A failed request gives the same value, which cardinals() and text() take as "no
// such property".
xcb_atom_t Connection::atom(const char* name, bool onlyIfExists) const {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, onlyIfExists, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string Connection::atomName(xcb_atom_t atom) const {
    Reply<xcb_get_atom_name_reply_t> r(xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, atom), nullptr));
    if (!r) return {};
    // The name in the reply has no terminating zero, so its length must be passed along.
    return std::string(xcb_get_atom_name_name(r.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

namespace {
// Offset and length count four-byte units, so 16384 of them are 65536 bytes; a longer value comes
// back cut there. The first 0 leaves the property in place on the window.
Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    // 64 KiB of 32-bit units covers every title and client list we read.
    return Reply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 16384), nullptr));
}
}  // namespace

std::optional<std::vector<std::uint32_t>> Connection::cardinals(xcb_window_t w, xcb_atom_t prop,
                                                                xcb_atom_t type) const {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto r = property(conn_, w, prop, type);
    // A property that does not exist answers with type none, and one of another type answers with
    // its real type and no value, so the type test catches both.
    if (!r || r->type != type || r->format != 32) return std::nullopt;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // The length is in bytes: 12 bytes make 3 values.
    const int n = xcb_get_property_value_length(r.get()) / 4;
    return std::vector<std::uint32_t>(v, v + n);
}

// Accepts any type, since titles are stored under several text types, and returns the bytes
// unconverted. Only zeros at the end are dropped; strings() needs the inner ones as separators.
std::optional<std::string> Connection::text(xcb_window_t w, xcb_atom_t prop) const {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto r = property(conn_, w, prop, XCB_GET_PROPERTY_TYPE_ANY);
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    std::string s(static_cast<const char*>(xcb_get_property_value(r.get())),
                  static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Splits at zero bytes: "navigator\0Firefox\0" loses its last zero in text() and gives "navigator"
// and "Firefox". A missing property gives no strings, an empty one gives a single empty string.
std::vector<std::string> Connection::strings(xcb_window_t w, xcb_atom_t prop) const {
    std::vector<std::string> out;
    auto all = text(w, prop);
    if (!all) return out;
    std::size_t start = 0;
    while (start <= all->size()) {
        const std::size_t end = all->find('\0', start);
        out.push_back(all->substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Window managers usually put a client window inside a frame window of their own. This climbs
// until the parent is the root, so for a client in a frame the second pass returns the frame. The
// limit of 64 bounds the number of round trips.
std::optional<xcb_window_t> topLevelOf(const Connection& c, xcb_window_t window) {
    xcb_window_t current = window;
    for (int depth = 0; depth < 64; ++depth) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), current), nullptr));
        if (!tree) return std::nullopt;
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE) return current;
        current = tree->parent;
    }
    return current;
}

}  // namespace xcb

namespace {

using xcb::Reply;

std::vector<CapturableDisplay> listDisplays(const xcb::Connection& c) {
    std::vector<CapturableDisplay> displays;
    // The last argument asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> monitors(
        xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), c.root(), 1), nullptr));
    if (monitors) {
        std::uint32_t index = 0;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* m = it.data;
            // Counted before any monitor is skipped, so the fallback number follows the place in
            // the reply: a second monitor without an output becomes 0x80000002.
            ++index;
            CapturableDisplay d;
            const int outputs = xcb_randr_monitor_info_outputs_length(m);
            // The output id is stable while the monitor stays plugged in; a monitor without an
            // output (a user-defined one) gets a number that cannot collide with an X id.
            d.displayID = outputs > 0 ? xcb_randr_monitor_info_outputs(m)[0] : 0x80000000u | index;
            d.name = c.atomName(m->name);
            d.frame = {double(m->x), double(m->y), double(m->width), double(m->height)};
            d.width = m->width;
            d.height = m->height;
            d.primary = m->primary != 0;
            if (d.width > 0 && d.height > 0) displays.push_back(std::move(d));
        }
    }
    // Also reached when no monitor had a usable size, so the result is never empty and front()
    // below is valid.
    if (displays.empty()) {
        // No RandR 1.5: the whole root window is the one display.
        CapturableDisplay d;
        d.displayID = 1;
        d.name = "Display";
        d.width = c.screen()->width_in_pixels;
        d.height = c.screen()->height_in_pixels;
        d.frame = {0, 0, double(d.width), double(d.height)};
        d.primary = true;
        displays.push_back(std::move(d));
    }
    // Stable, so the others keep the server's order: A, B (primary), C becomes B, A, C. If the
    // first is still not primary afterwards, none was, and it is made so.
    std::stable_partition(displays.begin(), displays.end(), [](const CapturableDisplay& d) { return d.primary; });
    if (!displays.front().primary) displays.front().primary = true;
    return displays;
}

// Looked up once per listing, each name with its own round trip except the predefined WM_CLASS.
// Names unknown to the server become XCB_ATOM_NONE, so comparisons against these fields must rule
// that value out.
struct Atoms {
    xcb_atom_t clientListStacking, clientList, wmName, utf8, wmClass, pid, windowType, typeDesktop, typeDock, wmState,
        stateAbove, stateBelow, stateHidden, supportingCheck;
    explicit Atoms(const xcb::Connection& c)
        : clientListStacking(c.atom("_NET_CLIENT_LIST_STACKING", true)),
          clientList(c.atom("_NET_CLIENT_LIST", true)),
          wmName(c.atom("_NET_WM_NAME", true)),
          utf8(c.atom("UTF8_STRING", true)),
          wmClass(XCB_ATOM_WM_CLASS),
          pid(c.atom("_NET_WM_PID", true)),
          windowType(c.atom("_NET_WM_WINDOW_TYPE", true)),
          typeDesktop(c.atom("_NET_WM_WINDOW_TYPE_DESKTOP", true)),
          typeDock(c.atom("_NET_WM_WINDOW_TYPE_DOCK", true)),
          wmState(c.atom("_NET_WM_STATE", true)),
          stateAbove(c.atom("_NET_WM_STATE_ABOVE", true)),
          stateBelow(c.atom("_NET_WM_STATE_BELOW", true)),
          stateHidden(c.atom("_NET_WM_STATE_HIDDEN", true)),
          supportingCheck(c.atom("_NET_SUPPORTING_WM_CHECK", true)) {}
};

bool windowManagerRuns(const xcb::Connection& c, const Atoms& a) {
    auto check = c.cardinals(c.root(), a.supportingCheck, XCB_ATOM_WINDOW);
    if (!check || check->empty()) return false;
    // A stale property from a window manager that has gone points at a window that no longer
    // exists or no longer points at itself.
    auto self = c.cardinals((*check)[0], a.supportingCheck, XCB_ATOM_WINDOW);
    // If the root names window 0x400001, that window must carry the same property naming 0x400001
    // too.
    return self && !self->empty() && (*self)[0] == (*check)[0];
}

// Reads from two windows: position and visibility from the top-level frame, title, class and hints
// from the client itself. Returns nothing if the window goes away before its geometry is known.
std::optional<CapturableWindow> describe(const xcb::Connection& c, const Atoms& a, xcb_window_t w, bool& isDesktop) {
    isDesktop = false;
    auto top = xcb::topLevelOf(c, w);
    if (!top) return std::nullopt;
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), *top), nullptr));
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), *top), nullptr));
    if (!attrs || !geo) return std::nullopt;

    CapturableWindow win;
    win.windowID = w;
    // The top-level's parent is the root, so x and y are already root coordinates. The reported
    // size leaves out the border: 800 wide with a border of 2 gives 804.
    win.frame = {double(geo->x), double(geo->y), double(geo->width + 2 * geo->border_width),
                 double(geo->height + 2 * geo->border_width)};
    win.isOnScreen = attrs->map_state == XCB_MAP_STATE_VIEWABLE;

    // An empty _NET_WM_NAME counts as missing, so the older WM_NAME still gets its chance.
    if (auto title = c.text(w, a.wmName); title && !title->empty()) {
        win.title = *title;
    } else if (auto legacy = c.text(w, XCB_ATOM_WM_NAME)) {
        win.title = *legacy;
    }

    auto cls = c.strings(w, a.wmClass);
    // WM_CLASS holds the instance name, then the class name. Without a class the window gets no
    // owning application, and its process id is not asked for.
    if (cls.size() >= 2 && !cls[1].empty()) {
        CapturableApplication app;
        app.bundleIdentifier = cls[1];
        app.applicationName = cls[1];
        if (auto pid = c.cardinals(w, a.pid, XCB_ATOM_CARDINAL); pid && !pid->empty()) app.processID = int((*pid)[0]);
        win.owningApplication = std::move(app);
    }

    if (auto types = c.cardinals(w, a.windowType, XCB_ATOM_ATOM)) {
        // Goes through the whole list, so where several types match, the last one sets the layer,
        // while isDesktop stays set once found.
        for (auto t : *types) {
            if (t == a.typeDesktop && t != XCB_ATOM_NONE) {
                isDesktop = true;
                win.windowLayer = -2147483623;
            } else if (t == a.typeDock && t != XCB_ATOM_NONE) {
                win.windowLayer = 20;
            }
        }
    }
    // The type takes precedence: states are read only while the layer is still 0, so a dock that
    // is also marked above stays at 20.
    if (auto states = c.cardinals(w, a.wmState, XCB_ATOM_ATOM); states && win.windowLayer == 0) {
        for (auto s : *states) {
            if (s == XCB_ATOM_NONE) continue;
            if (s == a.stateAbove) win.windowLayer = 3;
            if (s == a.stateBelow) win.windowLayer = -1;
            // Some window managers keep minimised windows mapped, so the map state alone would
            // report them as on screen.
            if (s == a.stateHidden) win.isOnScreen = false;
        }
    }
    return win;
}

std::vector<xcb_window_t> clientWindows(const xcb::Connection& c, const Atoms& a, bool wmRuns) {
    // The lists are believed only while a window manager is alive to maintain them. An empty list
    // is still an answer; only a missing one leads to the window tree below.
    if (wmRuns) {
        auto list = c.cardinals(c.root(), a.clientListStacking, XCB_ATOM_WINDOW);
        if (!list) list = c.cardinals(c.root(), a.clientList, XCB_ATOM_WINDOW);
        if (list) {
            // The stacking list runs bottom to top; the listing answers front to back.
            std::reverse(list->begin(), list->end());
            return *list;
        }
    }
    std::vector<xcb_window_t> out;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), c.root()), nullptr));
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    // The server lists children bottom to top, so counting down gives front to back here too.
    for (int i = n - 1; i >= 0; --i) {
        Reply<xcb_get_window_attributes_reply_t> attrs(
            xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), children[i]), nullptr));
        // Override-redirect windows are menus, tooltips and the like, and input-only windows have
        // no picture to capture.
        if (!attrs || attrs->override_redirect || attrs->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
        if (attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        out.push_back(children[i]);
    }
    return out;
}

}  // namespace

ShareableContent getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly, const char* displayName) {
    xcb::Connection c(displayName);
    ShareableContent content;
    content.displays = listDisplays(c);
    const Atoms atoms(c);
    content.windowManagerRunning = windowManagerRuns(c, atoms);
    // Windows that pass the filters keep the front-to-back order of clientWindows().
    for (xcb_window_t w : clientWindows(c, atoms, content.windowManagerRunning)) {
        bool isDesktop = false;
        auto win = describe(c, atoms, w, isDesktop);
        if (!win) continue;  // closed while we were looking
        if (excludeDesktopWindows && isDesktop) continue;
        if (onScreenWindowsOnly && !win->isOnScreen) continue;
        content.windows.push_back(std::move(*win));
    }
    return content;
}

bool compositingManagerRuns(const char* displayName) {
    try {
        xcb::Connection c(displayName);
        // A compositor owns one selection per screen, so screen 0 is checked through
        // "_NET_WM_CM_S0". If that name was never interned, nobody can own it.
        const std::string selection = "_NET_WM_CM_S" + std::to_string(c.screenNumber());
        const xcb_atom_t atom = c.atom(selection.c_str(), true);
        if (atom == XCB_ATOM_NONE) return false;
        xcb::Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), atom), nullptr));
        return owner && owner->owner != XCB_WINDOW_NONE;
    } catch (const MediaError&) {
        // An unreachable display gives false too, after about 250 ms of retries (10 times 25 ms).
        return false;
    }
}

}  // namespace cvl
