#include "platform/UnmapWatch.h"

#include <xcb/damage.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/Xcb.h"

namespace cvl {

namespace {

using Clock = std::chrono::steady_clock;
using Event = Owner<xcb_generic_event_t, xcb::freeReply>;

}  // namespace

struct UnmapWatch::Impl {
    xcb::Connection conn;
    std::vector<xcb_window_t> windows;  // those on screen when the watch was made
    std::vector<xcb_rectangle_t> area;  // where their top-level windows were
    bool compositing = false;
    xcb_damage_damage_t damage = 0;
    xcb_window_t probe = 0;

    explicit Impl(const char* displayName) : conn(displayName) {}

    // The colour of one pixel of the screen as it shows now; nothing when it cannot be read.
    std::optional<std::uint32_t> pixel(std::int16_t x, std::int16_t y) const {
        auto* c = conn.get();
        xcb::Reply<xcb_get_image_reply_t> image(
            xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root(), x, y, 1, 1, ~0u), nullptr));
        if (!image || xcb_get_image_data_length(image.get()) < 4) return std::nullopt;
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_image_data(image.get()), 4);
        return value & 0xffffff;
    }

    // Waits until the pixel at (x, y) is `colour` (or is not, `is` false): read again after every
    // damage the screen reports, and every 10 ms in case a manager draws without reporting it.
    bool waitForPixel(std::int16_t x, std::int16_t y, std::uint32_t colour, bool is, Clock::time_point deadline) {
        for (;;) {
            const std::optional<std::uint32_t> now = pixel(x, y);
            if (!now) return false;
            if ((*now == colour) == is) return true;
            if (Clock::now() >= deadline) return false;
            (void)next(std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
        }
    }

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
            d.damage = xcb_generate_id(c);
            // Any drawing on the screen wakes the wait to read its pixel again.
            xcb_damage_create(c, d.damage, d.conn.root(), XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        }
    }
    xcb_flush(c);
}

UnmapWatch::~UnmapWatch() {
    if (impl_->probe != 0) xcb_destroy_window(impl_->conn.get(), impl_->probe);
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
    if (!d.compositing || d.area.empty()) return true;

    // A compositing manager draws the screen from the windows' own pictures a moment after they
    // change, in rounds: it reads the events it has, then draws. A round that began before the
    // windows went can still draw them after they went, so no drawing over their place proves the
    // screen right. A window of one pixel, mapped now, does: the manager reads its events in order,
    // so the round that shows the pixel has taken in the windows' going too.
    auto* c = d.conn.get();
    const xcb_screen_t* screen = d.conn.screen();
    const auto x = std::int16_t(std::clamp<int>(d.area.front().x, 0, screen->width_in_pixels - 1));
    const auto y = std::int16_t(std::clamp<int>(d.area.front().y, 0, screen->height_in_pixels - 1));
    const std::optional<std::uint32_t> before = d.pixel(x, y);
    if (!before) return false;
    const std::uint32_t colour = *before ^ 0xffffff;
    d.probe = xcb_generate_id(c);
    const std::uint32_t values[] = {colour, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, d.probe, d.conn.root(), x, y, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, d.probe);
    xcb_flush(c);
    const bool drawn = d.waitForPixel(x, y, colour, true, deadline);
    xcb_destroy_window(c, std::exchange(d.probe, 0));
    xcb_flush(c);
    if (!drawn) return false;
    // The pixel goes as the manager's next round draws; a first picture taken before that could
    // hold it, one pixel out of place, so it is waited for too.
    (void)d.waitForPixel(x, y, colour, false, deadline);
    return true;
}

}  // namespace cvl
