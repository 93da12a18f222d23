#pragma once
// A plain X window for tests and benchmarks: made with a title, class and process id, mapped, and
// painted with solid colours or a pattern that changes every frame. Each window has its own
// connection so painting from a thread never shares one with the code under test.

#include <xcb/xcb.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cvl::test {

// Xvfb now and then refuses a connection made right after other clients went away; try again.
inline xcb_connection_t* connectX() {
    xcb_connection_t* c = nullptr;
    for (int attempt = 0; attempt < 20; ++attempt) {
        c = xcb_connect(nullptr, nullptr);
        if (!xcb_connection_has_error(c)) return c;
        xcb_disconnect(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("no X display");
}

class XTestWindow {
public:
    XTestWindow(int x, int y, int width, int height, const std::string& title = "Corvella test window",
                const std::string& wmClass = "CorvellaTest")
        : width_(width), height_(height) {
        conn_ = connectX();
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        const std::uint32_t values[] = {screen_->black_pixel,
                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen_->root, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        setText("_NET_WM_NAME", "UTF8_STRING", title);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            std::uint32_t(title.size()), title.data());
        std::string cls = wmClass + '\0' + wmClass + '\0';
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            std::uint32_t(cls.size()), cls.data());
        const std::uint32_t pid = std::uint32_t(getpid());
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        // Ask the window manager to keep the requested position.
        const std::uint32_t hints[18] = {1u | 4u /* USPosition | PPosition */, 0, 0, 0, 0};
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                            18, hints);
        gc_ = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc_, window_, 0, nullptr);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        waitViewable();
        fill(0xff202020);
        // Repaint on exposure, as any application does (a window that starts being captured through
        // XComposite is exposed again).
        events_ = std::thread([this] {
            while (!closing_) {
                bool exposed = false;
                while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                    if ((ev->response_type & 0x7f) == XCB_EXPOSE) exposed = true;
                    free(ev);
                }
                if (exposed && !destroyed_) fillRect(0, 0, width_, height_, lastFill_);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }

    ~XTestWindow() {
        stopAnimation();
        closing_ = true;
        if (events_.joinable()) events_.join();
        if (conn_) {
            if (!destroyed_) xcb_destroy_window(conn_, window_);
            xcb_flush(conn_);
            xcb_disconnect(conn_);
        }
    }

    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    xcb_window_t id() const { return window_; }

    void fill(std::uint32_t rgb) {
        lastFill_ = rgb;
        fillRect(0, 0, width_, height_, rgb);
    }

    void fillRect(int x, int y, int w, int h, std::uint32_t rgb) {
        std::lock_guard lock(paint_);
        const std::uint32_t v = rgb & 0xffffff;
        xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &v);
        xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
        xcb_poly_fill_rectangle(conn_, window_, gc_, 1, &r);
        sync();
    }

    // Waits until the X server has done everything asked so far.
    void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

    void destroy() {
        stopAnimation();
        std::lock_guard lock(paint_);
        destroyed_ = true;
        xcb_destroy_window(conn_, window_);
        sync();
    }

    // Repaints the whole window with a moving pattern `fps` times a second on a thread of its own
    // (its own connection), until stopAnimation().
    // `noise`: every pixel random each frame, so an encoder has plenty to write (as a busy screen
    // does); otherwise bands of flat colour that compress to almost nothing.
    void animate(double fps, bool noise = false) {
        stopAnimation();
        running_ = true;
        const xcb_window_t target = window_;
        const int w = width_, h = height_;
        painter_ = std::thread([this, fps, target, w, h, noise] {
            xcb_connection_t* c = connectX();
            xcb_gcontext_t gc = xcb_generate_id(c);
            xcb_create_gc(c, gc, target, 0, nullptr);
            const auto period = std::chrono::duration<double>(1.0 / fps);
            auto next = std::chrono::steady_clock::now();
            std::uint32_t frame = 0;
            std::vector<std::uint32_t> pixels(noise ? std::size_t(w) * std::size_t(h) : 0);
            std::uint64_t seed = 0x9e3779b97f4a7c15ull;
            const std::uint8_t depth = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root_depth;
            while (running_ && noise) {
                for (auto& p : pixels) {
                    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
                    p = std::uint32_t(seed);
                }
                // In strips that fit a plain X request.
                const int rows = std::max(1, 60000 / w);
                for (int y = 0; y < h; y += rows) {
                    const int n = std::min(rows, h - y);
                    xcb_put_image(
                        c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc, std::uint16_t(w), std::uint16_t(n), 0,
                        std::int16_t(y), 0, depth, std::uint32_t(w * n * 4),
                        reinterpret_cast<const std::uint8_t*>(pixels.data() + std::size_t(y) * std::size_t(w)));
                }
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
            while (running_) {
                // Vertical bands that shift each frame plus a block of changing colour: every frame
                // differs from the last across the whole window.
                const int bands = 16;
                std::vector<xcb_rectangle_t> rects;
                for (int b = 0; b < bands; ++b) {
                    const std::uint32_t colour = ((frame * 7 + std::uint32_t(b) * 40) & 0xff) << 16 |
                                                 ((frame * 3 + std::uint32_t(b) * 90) & 0xff) << 8 |
                                                 ((frame * 11 + std::uint32_t(b) * 20) & 0xff);
                    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                    xcb_rectangle_t r{std::int16_t((b * w) / bands), 0, std::uint16_t(w / bands + 1), std::uint16_t(h)};
                    xcb_poly_fill_rectangle(c, target, gc, 1, &r);
                }
                free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
                ++frame;
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
            xcb_disconnect(c);
        });
    }

    void stopAnimation() {
        running_ = false;
        if (painter_.joinable()) painter_.join();
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(r);
        return a;
    }

    void setText(const char* prop, const char* type, const std::string& value) {
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, window_, atom(prop), atom(type), 8,
                            std::uint32_t(value.size()), value.data());
    }

    void waitViewable() {
        for (int i = 0; i < 200; ++i) {
            auto* a = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window_), nullptr);
            const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            free(a);
            if (viewable) {
                // Give a window manager a moment to reparent and place it.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    int width_, height_;
    std::atomic<bool> destroyed_{false};
    std::atomic<bool> closing_{false};
    std::atomic<std::uint32_t> lastFill_{0x202020};
    std::mutex paint_;
    std::thread events_;
    std::atomic<bool> running_{false};
    std::thread painter_;
};

// Starts openbox on $DISPLAY for the lifetime of the object; `running()` is false when it could
// not be started (then tests that need it skip).
class WindowManager {
public:
    WindowManager() {
        pid_ = fork();
        if (pid_ == 0) {
            execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until it announces itself on the root window.
        xcb_connection_t* c = connectX();
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const char* name = "_NET_SUPPORTING_WM_CHECK";
        auto* ar = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t check = ar ? ar->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(ar);
        for (int i = 0; i < 300 && pid_ > 0; ++i) {
            auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
            bool set = r && xcb_get_property_value_length(r) == 4;
            if (set) {
                // A window manager that went away leaves the property behind, naming a window that
                // is gone; the new one names a window of its own.
                const xcb_window_t w = *static_cast<const xcb_window_t*>(xcb_get_property_value(r));
                auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
                set = a != nullptr;
                free(a);
            }
            free(r);
            if (set) {
                running_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        xcb_disconnect(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~WindowManager() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace cvl::test
