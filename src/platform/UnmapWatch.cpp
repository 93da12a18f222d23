#include "platform/UnmapWatch.h"

#include <xcb/damage.h>

#include <poll.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/Xcb.h"

namespace cvl {

namespace {

using Clock = std::chrono::steady_clock;
using Event = Owner<xcb_generic_event_t, xcb::freeReply>;

bool intersects(const xcb_rectangle_t& a, const xcb_rectangle_t& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

struct UnmapWatch::Impl {
    xcb::Connection conn;
    std::vector<xcb_window_t> windows;  // those on screen when the watch was made
    std::vector<xcb_rectangle_t> area;  // where their top-level windows were
    bool compositing = false;
    std::uint8_t damageEvent = 0;
    xcb_damage_damage_t damage = 0;

    explicit Impl(const char* displayName) : conn(displayName) {}

    // The top-level window that holds `w` while it is on screen; nothing once it is gone.
    std::optional<xcb_window_t> showing(xcb_window_t w) const {
        const auto top = xcb::topLevelOf(conn, w);
        if (!top) return std::nullopt;
        auto* c = conn.get();
        xcb::Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *top), nullptr));
        if (!a || a->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
        return top;
    }

    bool allGone() const {
        return std::none_of(windows.begin(), windows.end(), [&](xcb_window_t w) { return showing(w).has_value(); });
    }

    // The next event, or nothing once `deadline` has passed or the connection failed.
    Event next(Clock::time_point deadline) {
        auto* c = conn.get();
        for (;;) {
            if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return Event(e);
            if (conn.failed()) return Event();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Event();
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
        }
    }
};

UnmapWatch::UnmapWatch(const std::vector<std::uint32_t>& windows, const char* displayName)
    : impl_(std::make_unique<Impl>(displayName)) {
    Impl& d = *impl_;
    auto* c = d.conn.get();

    // The frames of managed windows and the unmanaged windows are the root's children: their
    // unmapping, destruction and reparenting are reported to whoever watches the root's substructure.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, d.conn.root(), XCB_CW_EVENT_MASK, &mask);

    for (const std::uint32_t w : windows) {
        const auto top = d.showing(w);
        if (!top) continue;
        d.windows.push_back(w);
        xcb::Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, *top), nullptr));
        if (g) {
            const int border = g->border_width;
            d.area.push_back({g->x, g->y, std::uint16_t(g->width + 2 * border), std::uint16_t(g->height + 2 * border)});
        }
    }

    const std::string selection = "_NET_WM_CM_S" + std::to_string(d.conn.screenNumber());
    const xcb_atom_t cm = d.conn.atom(selection.c_str(), true);
    if (cm != XCB_ATOM_NONE) {
        xcb::Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, cm), nullptr));
        d.compositing = owner && owner->owner != XCB_WINDOW_NONE;
    }
    if (d.compositing && !d.windows.empty()) {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
        xcb::Reply<xcb_damage_query_version_reply_t> v(
            ext && ext->present ? xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr)
                                : nullptr);
        if (v) {
            d.damageEvent = std::uint8_t(ext->first_event + XCB_DAMAGE_NOTIFY);
            d.damage = xcb_generate_id(c);
            // Every rectangle drawn, so the repaint over the windows' place can be told from others.
            xcb_damage_create(c, d.damage, d.conn.root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        }
    }
    xcb_flush(c);
}

UnmapWatch::~UnmapWatch() {
    if (impl_->damage != 0) {
        xcb_damage_destroy(impl_->conn.get(), impl_->damage);
        xcb_flush(impl_->conn.get());
    }
}

bool UnmapWatch::compositing() const { return impl_->compositing; }

bool UnmapWatch::wait(std::chrono::milliseconds ceiling) {
    Impl& d = *impl_;
    const auto deadline = Clock::now() + ceiling;

    // Events are read in the order the server made them, so every damage read after the last
    // window went was drawn after it went.
    while (!d.allGone()) {
        bool structure = false;
        while (!structure) {
            Event e = d.next(deadline);
            if (!e) return false;
            const std::uint8_t type = e->response_type & 0x7f;
            structure = type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY || type == XCB_REPARENT_NOTIFY;
        }
    }
    if (d.damage == 0 || d.area.empty()) return true;

    // A compositing manager draws the screen from the windows' own pictures a moment after they
    // change; the screen is right once it has drawn over the place the windows took.
    for (;;) {
        Event e = d.next(deadline);
        if (!e) return false;
        if ((e->response_type & 0x7f) != d.damageEvent) continue;
        const auto* n = reinterpret_cast<const xcb_damage_notify_event_t*>(e.get());
        if (std::any_of(d.area.begin(), d.area.end(), [&](const auto& r) { return intersects(r, n->area); }))
            return true;
    }
}

}  // namespace cvl
