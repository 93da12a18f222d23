#include "platform/UnmapWatch.h"

#include <gtest/gtest.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/PrivateXServer.h"
#include "support/XTestWindow.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMagenta = 0xff00ff;
constexpr std::uint32_t kGrey = 0x404040;

std::uint32_t rootPixel(xcb_connection_t* c, int x, int y) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, std::int16_t(x), std::int16_t(y), 1, 1, ~0u), nullptr);
    std::uint32_t value = 0;
    if (image != nullptr && xcb_get_image_data_length(image) >= 4) std::memcpy(&value, xcb_get_image_data(image), 4);
    std::free(image);
    return value & 0xffffff;
}

// A compositing manager of the simplest kind: every window is drawn off the screen, and the manager
// draws the screen in rounds, the windows' pictures over grey. It lags as a busy one does: the round
// that read the events before a window went draws after it went, with the window still in it; the
// round that takes the going in comes `lag` later.
class LaggingCompositor {
public:
    LaggingCompositor(xcb_window_t lagOn, std::chrono::milliseconds lag) : lagOn_(lagOn), lag_(lag) {
        c_ = test::connectX();
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        xcb_composite_redirect_subwindows(c_, screen_->root, XCB_COMPOSITE_REDIRECT_MANUAL);
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
        owner_ = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, owner_, screen_->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const char* name = "_NET_WM_CM_S0";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_set_selection_owner(c_, owner_, atom->atom, XCB_CURRENT_TIME);
        std::free(atom);
        gc_ = xcb_generate_id(c_);
        const std::uint32_t inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
        xcb_create_gc(c_, gc_, screen_->root, XCB_GC_SUBWINDOW_MODE, &inferiors);
        buffer_ = xcb_generate_id(c_);
        xcb_create_pixmap(c_, screen_->root_depth, buffer_, screen_->root, screen_->width_in_pixels,
                          screen_->height_in_pixels);
        paint(std::nullopt);
        thread_ = std::thread([this] { run(); });
    }
    ~LaggingCompositor() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }

    // Whether a round has taken in the going of the window it lags on.
    bool tookTheGoingIn() const { return tookIn_; }

private:
    void run() {
        while (!stop_) {
            bool any = false;
            bool gone = false;
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                const std::uint8_t type = e->response_type & 0x7f;
                // The window's going begins with its unmapping; its destruction follows.
                if (type == XCB_UNMAP_NOTIFY && reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window == lagOn_)
                    gone = true;
                any = true;
                std::free(e);
            }
            if (gone) {
                // The round already under way when the window went: its picture, kept from before.
                paint(last_);
                std::this_thread::sleep_for(lag_);
                tookIn_ = true;
                paint(std::nullopt);
            } else if (any) {
                paint(std::nullopt);
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    struct Picture {
        xcb_rectangle_t at;
        std::uint32_t colour;
    };

    // Grey, the windows on screen now drawn from their pictures (and `stale` as it was before),
    // drawn aside and then put on the screen at once, as a real manager does.
    void paint(const std::optional<Picture>& stale) {
        fill({0, 0, screen_->width_in_pixels, screen_->height_in_pixels}, kGrey);
        if (stale) {
            // That round knows nothing of what came after its events were read.
            fill(stale->at, stale->colour);
            show();
            return;
        }
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, screen_->root), nullptr);
        if (tree == nullptr) return;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* a =
                xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr);
            const bool viewable = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
            std::free(a);
            if (!viewable) continue;
            xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, children[i]), nullptr);
            if (g == nullptr) continue;
            const xcb_pixmap_t picture = xcb_generate_id(c_);
            xcb_composite_name_window_pixmap(c_, children[i], picture);
            xcb_copy_area(c_, picture, buffer_, gc_, 0, 0, g->x, g->y, g->width, g->height);
            xcb_free_pixmap(c_, picture);
            if (children[i] == lagOn_) last_ = Picture{{g->x, g->y, g->width, g->height}, kMagenta};
            std::free(g);
        }
        std::free(tree);
        show();
    }

    void show() {
        xcb_copy_area(c_, buffer_, screen_->root, gc_, 0, 0, 0, 0, screen_->width_in_pixels, screen_->height_in_pixels);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    void fill(xcb_rectangle_t r, std::uint32_t colour) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
        xcb_poly_fill_rectangle(c_, buffer_, gc_, 1, &r);
    }

    xcb_window_t lagOn_;
    std::chrono::milliseconds lag_;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t owner_ = 0;
    xcb_gcontext_t gc_ = 0;
    xcb_pixmap_t buffer_ = 0;
    std::optional<Picture> last_;
    std::atomic<bool> tookIn_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The windows are off the screen when the wait ends: not merely gone from the server, but drawn over
// by the manager's round that took their going in, whatever it drew of them before.
TEST(UnmapWatch, UnderACompositingManagerEndsOnlyOnceTheScreenNoLongerShowsTheWindows) {
    test::PrivateXServer x("640x480x24");
    if (!x.ok()) GTEST_SKIP() << "needs Xvfb";
    test::ScopedDisplay display(x.display());
    test::XTestWindow window(100, 100, 300, 200);
    window.fill(kMagenta);
    LaggingCompositor compositor(window.id(), 300ms);
    xcb_connection_t* look = test::connectX();
    const auto shown = std::chrono::steady_clock::now() + 5s;
    while (rootPixel(look, 200, 200) != kMagenta && std::chrono::steady_clock::now() < shown)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rootPixel(look, 200, 200), kMagenta) << "the manager never drew the window";

    UnmapWatch watch({window.id()}, x.display().c_str());
    ASSERT_TRUE(watch.compositing());
    window.destroy();
    EXPECT_TRUE(watch.wait(5000ms));
    EXPECT_TRUE(compositor.tookTheGoingIn());
    EXPECT_EQ(rootPixel(look, 200, 200), kGrey);
    EXPECT_EQ(rootPixel(look, 100, 100), kGrey) << "the wait's own marker is still on the screen";
    xcb_disconnect(look);
}

}  // namespace
}  // namespace cvl
