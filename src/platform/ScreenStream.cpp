/*
 * Captures pictures from an X11 display or window on a dedicated thread and posts them as samples
 * to a caller's serial queue. runCapture builds a Grabber on that thread, then on each tick drains
 * X events, asks whether the picture changed, reads it into a pooled buffer and passes it to
 * deliverFrame, which drops it when too many are in flight. State that queued tasks can still
 * reach lives in StreamShared, held by shared pointer. Outputs must be added before the start, and
 * a start returns only once the Grabber has opened its source or failed.
 */
#include "platform/ScreenStream.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "base/Dispatch.h"
#include "media/Ffmpeg.h"
#include "media/PixelBuffer.h"
#include "media/Scaler.h"
#include "media/Yuv420.h"
#include "platform/HostClock.h"
#include "platform/ThreadPriority.h"
#include "platform/Xcb.h"

namespace cvl {

ContentFilter ContentFilter::display(const CapturableDisplay& display) {
    ContentFilter f;
    f.kind = Kind::display;
    f.displayID = display.displayID;
    f.pointPixelScale = display.pointPixelScale;
    return f;
}

// Scale stays 1.0 because a window is measured in X pixels straight from its geometry; only the
// display path multiplies by pointPixelScale.
ContentFilter ContentFilter::desktopIndependentWindow(const CapturableWindow& window) {
    ContentFilter f;
    f.kind = Kind::window;
    f.windowID = window.windowID;
    f.pointPixelScale = 1.0;
    return f;
}

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;

MediaError streamError(const std::string& message, MediaError::Kind kind = MediaError::Kind::noDevice) {
    return MediaError(kind, message);
}

// One System V shared-memory segment attached to the X server. Marked for removal as soon as both
// sides have attached, so a crash never leaves it behind.
class ShmSegment {
public:
    // bytes_ records the size asked for without the 64 spare bytes, so the size check in grab()
    // never counts the padding as room for pixels.
    ShmSegment(const xcb::Connection& c, std::size_t bytes) : conn_(c.get()), bytes_(bytes) {
        // Past the picture: room for the conversion to 4:2:0, which reads whole steps of pixels.
        id_ = shmget(IPC_PRIVATE, bytes + 64, IPC_CREAT | 0600);
        if (id_ < 0) throw streamError("could not allocate shared memory for screen capture");
        void* p = shmat(id_, nullptr, 0);
        // shmat reports failure as the pointer value -1, not as null. The destructor does not run
        // when a constructor throws, so each failure path here undoes the earlier steps itself.
        if (p == reinterpret_cast<void*>(-1)) {
            shmctl(id_, IPC_RMID, nullptr);
            throw streamError("could not map shared memory for screen capture");
        }
        data_ = static_cast<std::uint8_t*>(p);
        seg_ = xcb_generate_id(conn_);
        // The checked attach waits for the server's answer. Without that wait the removal on the
        // next line could take effect before the server had attached, and the attach would fail.
        xcb::Error err(xcb_request_check(conn_, xcb_shm_attach_checked(conn_, seg_, std::uint32_t(id_), 0)));
        // Removal is only a mark: the memory lives until the last side detaches. It is done before
        // looking at err, so the failure path leaves no segment either.
        shmctl(id_, IPC_RMID, nullptr);
        if (err) {
            shmdt(data_);
            throw streamError("the X server could not share memory for screen capture");
        }
    }
    ~ShmSegment() {
        xcb_shm_detach(conn_, seg_);
        // xcb buffers requests, so the detach is pushed out now rather than with some later
        // request; until the server handles it, the server keeps the memory alive.
        xcb_flush(conn_);
        shmdt(data_);
    }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    xcb_shm_seg_t seg() const { return seg_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }

private:
    xcb_connection_t* conn_;
    std::size_t bytes_;
    int id_ = -1;
    std::uint8_t* data_ = nullptr;
    xcb_shm_seg_t seg_ = 0;
};

// Rounds outwards so that partly covered pixels are included. With x = 10.5, width = 20 and scale
// 1.5, the edges 15.75 and 45.75 become 15 and 46, giving a width of 31. The result can therefore
// overshoot the screen by a pixel, which the caller clips.
PixelRect toPixels(const ScreenRect& r, double scale) {
    const int x0 = int(std::floor(r.x * scale));
    const int y0 = int(std::floor(r.y * scale));
    const int x1 = int(std::ceil((r.x + r.width) * scale));
    const int y1 = int(std::ceil((r.y + r.height) * scale));
    return {x0, y0, x1 - x0, y1 - y0};
}

// X gives 32-bit pixels B, G, R, x; the fourth byte is undefined, so it is made opaque.
void copyOpaque(const std::uint8_t* src, std::ptrdiff_t srcStride, PixelBuffer& dst) {
    for (int y = 0; y < dst.height(); ++y) {
        const auto* s = reinterpret_cast<const std::uint32_t*>(src + y * srcStride);
        std::uint32_t* d = dst.pixels(y);
        // Read as a little-endian word, the fourth byte is the top one, so the OR sets only that:
        // 0x00336699 becomes 0xff336699.
        for (int x = 0; x < dst.width(); ++x) d[x] = s[x] | 0xff000000u;
    }
}

}  // namespace

// Handlers and counters that posted tasks may still reach after the stream is gone. The queues are
// not in here: a task that held the last reference to its own queue would destroy the queue on its
// own thread.
struct StreamShared {
    ScreenStream::SampleHandler handlers[3];
    // Raised by the capture thread in deliverFrame and lowered by the queue's task once the
    // handler has returned, so it counts both waiting and running frames.
    std::atomic<int> framesInFlight{0};
    std::atomic<std::int64_t> complete{0}, idle{0}, dropped{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> failed{false};
    ScreenStream::StopHandler delegate;
    std::mutex delegateMutex;

    void fail(const MediaError& error) {
        // The exchange lets only the first failure through, so the delegate is called at most
        // once. A failure that comes up while a stop is under way is not reported.
        if (stopping.load() || failed.exchange(true)) return;
        std::lock_guard lock(delegateMutex);
        // stopping is read again under the mutex because stopCapture sets it under the same mutex:
        // either the stop came first and the delegate is skipped, or the delegate runs to its end
        // before the stop goes on. The mutex stays held during the call.
        if (delegate && !stopping.load()) delegate(error);
    }
};

struct ScreenStream::Impl {
    std::shared_ptr<StreamShared> shared = std::make_shared<StreamShared>();
    // Indexed by StreamOutputType, like the handlers. Written only before the start, so the
    // capture thread reads it without a lock.
    std::shared_ptr<SerialQueue> queues[3];
    std::jthread capture;
    // Created by the first asynchronous start or stop; a stream used only through the blocking
    // calls never has one.
    std::unique_ptr<SerialQueue> control;
    bool started = false;
    bool stopped = false;
    std::mutex lifecycle;  // start and stop, which may come from the control thread or a caller

    void runCapture(std::stop_token stop, ContentFilter filter, StreamConfiguration config, std::promise<void> ready);
    void deliverFrame(const SampleBuffer& sample, bool complete, int queueDepth);
};

namespace {

// Everything the picture thread holds for one capture.
class Grabber {
public:
    // Opens everything the capture needs or throws, on the thread that will use it. Both paths
    // leave source_ as the rectangle to read: in root pixels for a display, in pixmap pixels from
    // 0,0 for a window.
    Grabber(const ContentFilter& filter, const StreamConfiguration& config)
        : conn_(filter.displayName.empty() ? nullptr : filter.displayName.c_str()), config_(config) {
        auto* c = conn_.get();
        const auto* shmExt = xcb_get_extension_data(c, &xcb_shm_id);
        useShm_ = shmExt && shmExt->present;
        const auto* damageExt = xcb_get_extension_data(c, &xcb_damage_id);
        const auto* fixesExt = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (damageExt && damageExt->present && fixesExt && fixesExt->present) {
            // Both extensions expect a client to announce its version before using them, so these
            // queries are needed even though the numbers in the replies are not looked at. A
            // missing reply turns damage tracking off, and every tick then counts as a change.
            xcb::Reply<xcb_xfixes_query_version_reply_t> fv(
                xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
            xcb::Reply<xcb_damage_query_version_reply_t> dv(
                xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
            haveDamage_ = fv && dv;
            // Extension event numbers are assigned by the server at run time; pollEvents adds this
            // base to recognise damage notices.
            damageEventBase_ = damageExt->first_event;
        }
        checkPixelFormat();

        if (filter.kind == ContentFilter::Kind::display) {
            auto displays =
                getShareableContent(true, false, filter.displayName.empty() ? nullptr : filter.displayName.c_str())
                    .displays;
            const CapturableDisplay* d = nullptr;
            for (const auto& each : displays)
                if (each.displayID == filter.displayID) d = &each;
            if (!d) throw streamError("The display to capture is not connected.");
            ScreenRect area = d->frame;
            if (config.sourceRect) {
                // sourceRect is relative to the display while d->frame lies in the whole desktop,
                // so it is shifted first: x = 100 on a display starting at 1920 becomes 2020. The
                // part outside the display is then cut off.
                ScreenRect r = *config.sourceRect;
                r.x += d->frame.x;
                r.y += d->frame.y;
                area = r.intersected(d->frame);
                if (area.isEmpty()) throw streamError("The area to capture lies outside the display.");
            }
            drawable_ = conn_.root();
            source_ = toPixels(area, d->pointPixelScale);
            // Screen pixels: at most the root window.
            source_ = clip(source_, {0, 0, conn_.screen()->width_in_pixels, conn_.screen()->height_in_pixels});
        } else {
            client_ = filter.windowID;
            auto top = xcb::topLevelOf(conn_, client_);
            if (!top) throw streamError("The window to capture has closed.");
            top_ = *top;
            const auto* compExt = xcb_get_extension_data(c, &xcb_composite_id);
            if (!compExt || !compExt->present)
                throw streamError("The X server cannot capture single windows (no Composite extension).");
            xcb::Reply<xcb_composite_query_version_reply_t> cv(
                xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
            if (!cv) throw streamError("The X server cannot capture single windows (no Composite extension).");
            // Structure events bring the destroy, unmap, map and configure notices that pollEvents
            // relies on. The client window is watched as well, since it can be destroyed while its
            // window-manager frame lives on.
            const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
            xcb_change_window_attributes(c, top_, XCB_CW_EVENT_MASK, &mask);
            if (client_ != top_) xcb_change_window_attributes(c, client_, XCB_CW_EVENT_MASK, &mask);
            // Redirection gives the window its own off-screen storage, without which there is no
            // pixmap to name. Automatic mode leaves the server painting the window to the screen
            // as usual.
            xcb_composite_redirect_window(c, top_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
            if (!nameWindowPixmap()) throw streamError("The window to capture is not on screen.");
        }

        if (haveDamage_) {
            damage_ = xcb_generate_id(c);
            // At this level the server sends one notice when the damage goes from empty to
            // non-empty, then stays silent until the damage is subtracted. Both changed() and
            // grab() subtract, which re-arms it.
            xcb_damage_create(c, damage_, filter.kind == ContentFilter::Kind::display ? conn_.root() : top_,
                              XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            region_ = xcb_generate_id(c);
            xcb_xfixes_create_region(c, region_, 0, nullptr);
        }
        xcb_flush(c);
        if (conn_.failed()) throw streamError("The connection to the display was lost.");
    }

    ~Grabber() {
        auto* c = conn_.get();
        // The segment's detach needs a live connection, so it goes first. Ids that are still zero
        // were never created and are skipped.
        shm_.reset();
        if (damage_) xcb_damage_destroy(c, damage_);
        if (region_) xcb_xfixes_destroy_region(c, region_);
        if (pixmap_) xcb_free_pixmap(c, pixmap_);
        if (top_) xcb_composite_unredirect_window(c, top_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        xcb_flush(c);
    }

    // Reads pending events. Throws MediaError when the capture cannot go on.
    void pollEvents() {
        auto* c = conn_.get();
        while (xcb::Reply<xcb_generic_event_t> ev{xcb_poll_for_event(c)}) {
            // The top bit only marks events sent by another client, so it is masked off. Errors of
            // unchecked requests also arrive here, with type 0, match no branch and are dropped.
            const int type = ev->response_type & 0x7f;
            if (haveDamage_ && type == damageEventBase_ + XCB_DAMAGE_NOTIFY) {
                damaged_ = true;
            } else if (type == XCB_DESTROY_NOTIFY) {
                const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(ev.get());
                if (top_ && (d->window == top_ || d->window == client_))
                    throw streamError("The captured window was closed.");
            } else if (type == XCB_UNMAP_NOTIFY) {
                const auto* u = reinterpret_cast<const xcb_unmap_notify_event_t*>(ev.get());
                // An unmapped window is no error: grab() skips frames until it is mapped again.
                if (u->window == top_) mapped_ = false;
            } else if (type == XCB_MAP_NOTIFY) {
                const auto* m = reinterpret_cast<const xcb_map_notify_event_t*>(ev.get());
                // Mapping gives the window new storage, so the old pixmap name no longer shows it
                // and must be replaced.
                if (m->window == top_) mapped_ = true, reshaped_ = true;
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                const auto* cfg = reinterpret_cast<const xcb_configure_notify_event_t*>(ev.get());
                // Moves send this notice too, not only resizes, so a move also costs a new pixmap
                // name and a full read.
                if (cfg->window == top_) reshaped_ = true;
            }
        }
        if (conn_.failed()) throw streamError("The connection to the display was lost.");
    }

    // True when the captured picture changed since the last call (always the first time).
    bool changed() {
        if (first_) {
            // A window that has just been redirected has lost its picture until its owner repaints
            // it; give the owner a moment for that rather than start the recording with a blank.
            if (top_ && std::chrono::steady_clock::now() < firstDeadline_) return false;
            return true;
        }
        // The flag stays set until grab() has named a new pixmap, so a window that could not be
        // named is tried again on each tick.
        if (reshaped_) return true;
        if (!haveDamage_) return true;
        if (!damaged_) return false;
        damaged_ = false;
        auto* c = conn_.get();
        // Moves the collected damage into region_ and empties it in one request, so no change
        // falls between reading and clearing.
        xcb_damage_subtract(c, damage_, XCB_NONE, region_);
        xcb::Reply<xcb_xfixes_fetch_region_reply_t> r(
            xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region_), nullptr));
        // When the region cannot be fetched, an unneeded read is better than a missed change.
        if (!r) return true;
        // Damage on the root covers the whole screen, so only rectangles touching the captured
        // part count. For a capture of 0,0 to 800,600, a change at 1000,100 produces no frame.
        const PixelRect area = top_ ? PixelRect{0, 0, source_.width, source_.height} : source_;
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.get());
        const int n = xcb_xfixes_fetch_region_rectangles_length(r.get());
        for (int i = 0; i < n; ++i) {
            if (area.intersects({rects[i].x, rects[i].y, rects[i].width, rects[i].height})) return true;
        }
        return false;
    }

    // Reads the picture into `out`, scaled to the configured size. False when the window is not
    // viewable just now (the frame is skipped).
    bool grab(PixelBuffer& out, std::int64_t& when) {
        if (top_) {
            if (!mapped_) return false;
            // Naming also refreshes source_, so it must come before the byte count below. On
            // failure reshaped_ stays set for the next tick.
            if (reshaped_ && !nameWindowPixmap()) return false;
        }
        reshaped_ = false;
        auto* c = conn_.get();
        if (haveDamage_) {
            // Forget the damage up to now, so every change made while the picture is read counts
            // towards the next frame.
            xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
            damaged_ = false;
        }
        const std::size_t bytes = std::size_t(source_.width) * std::size_t(source_.height) * 4;
        // Taken before the read, which can last a while, so the time does not include the
        // transfer.
        when = hostclock::nowNanoseconds();
        const std::uint8_t* data = nullptr;
        // Declared out here because data may point into this reply, which must live until the
        // conversion below is done.
        xcb::Reply<xcb_get_image_reply_t> plain;
        if (useShm_) {
            // The segment is kept between frames and replaced only when the picture outgrows it; a
            // 1920 by 1080 picture takes 8,294,400 bytes. The old one is released first, so this
            // side never holds two.
            if (!shm_ || shm_->bytes() < bytes) {
                shm_.reset();
                shm_ = std::make_unique<ShmSegment>(conn_, bytes);
            }
            xcb_generic_error_t* rawErr = nullptr;
            xcb::Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, top_ ? pixmap_ : drawable_, std::int16_t(top_ ? 0 : source_.x),
                                  std::int16_t(top_ ? 0 : source_.y), std::uint16_t(source_.width),
                                  std::uint16_t(source_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->seg(), 0),
                &rawErr));
            // Takes ownership of the error so that it is freed. A refused read, for example of a
            // window that has just gone, only skips the frame.
            xcb::Error err(rawErr);
            if (!r) return false;
            data = shm_->data();
        } else {
            xcb_generic_error_t* rawErr = nullptr;
            plain.reset(xcb_get_image_reply(
                c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, top_ ? pixmap_ : drawable_,
                              std::int16_t(top_ ? 0 : source_.x), std::int16_t(top_ ? 0 : source_.y),
                              std::uint16_t(source_.width), std::uint16_t(source_.height), ~0u),
                &rawErr));
            xcb::Error err(rawErr);
            if (!plain || std::size_t(xcb_get_image_data_length(plain.get())) < bytes) return false;
            data = xcb_get_image_data(plain.get());
        }
        // Cleared only after a successful read, so failed attempts leave the next one still
        // counting as the first frame.
        first_ = false;
        const std::ptrdiff_t stride = std::ptrdiff_t(source_.width) * 4;
        if (source_.width != out.width() || source_.height != out.height()) {
            scale(data, stride, out);
        } else if (out.format() == PixelFormat::bgra) {
            copyOpaque(data, stride, out);
        } else if (useShm_) {
            // Reading straight from the segment is possible because of the spare bytes ShmSegment
            // allocates past the picture.
            bgraToYuv420(data, stride, 0, out.height(), out);
        } else {
            // A reply holds the picture and nothing past it, where the conversion's last step reads.
            if (!spare_) spare_ = PixelBuffer::make(out.width(), out.height());
            copyOpaque(data, stride, *spare_);
            bgraToYuv420(*spare_, 0, out.height(), out);
        }
        return true;
    }

private:
    // Returns the common part of both rectangles and throws when there is none. An area starting
    // at 1900 and 100 wide on a 1920-pixel screen keeps 20 pixels.
    static PixelRect clip(PixelRect r, PixelRect bounds) {
        const int x0 = std::max(r.x, bounds.x), y0 = std::max(r.y, bounds.y);
        const int x1 = std::min(r.x + r.width, bounds.x + bounds.width);
        const int y1 = std::min(r.y + r.height, bounds.y + bounds.height);
        if (x1 <= x0 || y1 <= y0) throw streamError("The area to capture lies outside the screen.");
        return {x0, y0, x1 - x0, y1 - y0};
    }

    // The rest of the class takes four bytes per pixel for granted in its strides and sizes, so
    // another layout on the root's depth is refused before anything is read.
    void checkPixelFormat() {
        const xcb_setup_t* setup = xcb_get_setup(conn_.get());
        const int depth = conn_.screen()->root_depth;
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
            if (it.data->depth == depth) {
                if (it.data->bits_per_pixel != 32 || (depth != 24 && depth != 32))
                    throw streamError(
                        "The display's colour depth cannot be captured (only 24-bit colour is supported).");
                return;
            }
        }
    }

    // (Re)names the composite pixmap of the window; needed after every map and resize.
    bool nameWindowPixmap() {
        auto* c = conn_.get();
        // After a resize the old name still refers to the old storage, so it is given up even when
        // no new one can be had; pixmap_ is then 0.
        if (pixmap_) {
            xcb_free_pixmap(c, pixmap_);
            pixmap_ = 0;
        }
        xcb::Reply<xcb_get_window_attributes_reply_t> attrs(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, top_), nullptr));
        if (!attrs) throw streamError("The captured window was closed.");
        mapped_ = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        // Only a viewable window has storage to name. Returning false means try again later, while
        // a window that no longer answers throws and ends the capture.
        if (!mapped_) return false;
        xcb::Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, top_), nullptr));
        if (!geo) throw streamError("The captured window was closed.");
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb::Error err(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top_, pixmap)));
        if (err) return false;
        pixmap_ = pixmap;
        // The pixmap holds the window with its border.
        source_ = {0, 0, geo->width + 2 * geo->border_width, geo->height + 2 * geo->border_width};
        return true;
    }

    void scale(const std::uint8_t* data, std::ptrdiff_t stride, PixelBuffer& out) {
        const PictureFormat to =
            out.format() == PixelFormat::bgra
                ? PictureFormat{out.width(), out.height(), AV_PIX_FMT_BGRA}
                : PictureFormat{out.width(), out.height(), AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG};
        // Called for every frame, because a window's size can change between frames. BGR0 tells
        // the scaler to ignore the undefined fourth byte.
        if (!scaler_.prepare({source_.width, source_.height, AV_PIX_FMT_BGR0}, to))
            throw streamError("could not set up scaling of the captured picture");
        const std::uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
        const int srcStride[4] = {int(stride), 0, 0, 0};
        std::uint8_t* dst[4] = {};
        int dstStride[4] = {};
        for (int i = 0; i < out.planeCount(); ++i) {
            dst[i] = out.plane(i);
            dstStride[i] = int(out.planeStride(i));
        }
        scaler_.scale(src, srcStride, dst, dstStride);
    }

    xcb::Connection conn_;
    StreamConfiguration config_;
    bool useShm_ = false;
    bool haveDamage_ = false;
    int damageEventBase_ = 0;
    xcb_drawable_t drawable_ = 0;
    xcb_window_t client_ = 0;
    // Zero for a display capture, so it also serves as the test for window mode throughout the
    // class.
    xcb_window_t top_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_damage_damage_t damage_ = 0;
    xcb_xfixes_region_t region_ = 0;
    PixelRect source_;
    std::unique_ptr<ShmSegment> shm_;
    std::shared_ptr<PixelBuffer> spare_;  // the picture of a reply, before its conversion to 4:2:0
    Scaler scaler_{"could not scale the captured picture"};
    bool first_ = true;
    // Counted from construction. At 60 frames a second this holds a window's first frame back for
    // about 15 ticks; display captures do not wait.
    std::chrono::steady_clock::time_point firstDeadline_ =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    bool damaged_ = false;
    bool reshaped_ = false;
    bool mapped_ = true;
};

}  // namespace

// Runs only on the capture thread. Since nothing else raises framesInFlight, the check and the
// increment need not be one atomic step: the queue can only lower the count in between.
void ScreenStream::Impl::deliverFrame(const SampleBuffer& sample, bool complete, int queueDepth) {
    const auto& queue = queues[int(StreamOutputType::screen)];
    // Without an output the frame is neither delivered nor counted as dropped.
    if (!queue) return;
    if (shared->framesInFlight.load() >= queueDepth) {
        shared->dropped++;
        return;
    }
    // Raised before posting, since the task could otherwise finish and lower the count first.
    shared->framesInFlight++;
    (complete ? shared->complete : shared->idle)++;
    // The task holds the shared state and the sample but not the stream, so it can run after the
    // stream is gone.
    queue->post([s = shared, sample] {
        // An exception must not skip the decrement below: each one would use up a place for good,
        // and after queueDepth of them every frame would be dropped.
        try {
            s->handlers[int(StreamOutputType::screen)](sample, StreamOutputType::screen);
        } catch (...) {}
        s->framesInFlight--;
    });
}

void ScreenStream::Impl::runCapture(std::stop_token stop, ContentFilter filter, StreamConfiguration config,
                                    std::promise<void> ready) {
    // Late frames are lost frames; a busy machine should delay this thread least.
    raiseThisThreadPriority();
    std::unique_ptr<Grabber> grabber;
    try {
        grabber = std::make_unique<Grabber>(filter, config);
    } catch (...) {
        // Hands the failure to startCapture, which is waiting on the future and rethrows it to its
        // caller. From set_value on, failures go to the stop delegate instead.
        ready.set_exception(std::current_exception());
        return;
    }
    ready.set_value();

    const int depth = config.queueDepth;
    auto pool = PixelBufferPool::make(config.width, config.height, std::size_t(depth) + 4, config.pixelFormat);
    // Caps the rate at 1000 frames a second so that a tiny interval cannot make the loop spin. An
    // interval of 1/60 becomes 16,666,666 ns.
    const double intervalSeconds = std::max(config.minimumFrameInterval.seconds(), 1.0 / 1000);
    const auto interval = std::chrono::nanoseconds(std::int64_t(intervalSeconds * 1e9));
    const MediaTime duration = config.minimumFrameInterval;
    auto next = std::chrono::steady_clock::now();
    std::shared_ptr<const PixelBuffer> last;
    bool lastWasComplete = false;

    try {
        while (!stop.stop_requested()) {
            // Events come first because changed() and grab() work from the flags they set.
            grabber->pollEvents();
            bool complete = false;
            if (grabber->changed()) {
                auto buffer = pool->acquire();
                std::int64_t when = 0;
                if (grabber->grab(*buffer, when)) {
                    // Kept even if deliverFrame drops the frame, so a following idle sample still
                    // carries the newest picture.
                    last = buffer;
                    complete = true;
                    SampleBuffer frame = SampleBuffer::video(last, MediaTime(when, kNanos), duration);
                    frame.setFrameStatus(int(FrameStatus::complete));
                    deliverFrame(frame, true, depth);
                }
            }
            // For ticks that go changed, changed, unchanged, unchanged, the samples are complete,
            // complete, idle and then nothing. A failed read counts as unchanged, so hiding a
            // window also gives one idle sample.
            if (!complete && lastWasComplete && last) {
                // The picture has stopped changing: say so once, with the last picture.
                SampleBuffer idle = SampleBuffer::video(last, MediaTime(hostclock::nowNanoseconds(), kNanos), duration);
                idle.setFrameStatus(int(FrameStatus::idle));
                deliverFrame(idle, false, depth);
            }
            lastWasComplete = complete;

            next += interval;
            const auto now = std::chrono::steady_clock::now();
            // With a 16 ms interval, a tick due at 100 but reached at 130 moves the schedule to
            // 130.
            if (next < now) next = now;  // fell behind: keep the rate, never burst to catch up
            std::this_thread::sleep_until(next);
        }
    } catch (const MediaError& e) {
        shared->fail(e);
    } catch (const std::exception& e) {
        shared->fail(streamError(std::string("screen capture failed: ") + e.what()));
    }
}

ScreenStream::ScreenStream(ContentFilter filter, StreamConfiguration configuration, StopHandler delegate)
    : filter_(std::move(filter)), configuration_(std::move(configuration)), impl_(std::make_unique<Impl>()) {
    impl_->shared->delegate = std::move(delegate);
}

ScreenStream::~ScreenStream() {
    // Asynchronous starts and stops already asked for run first, so none starts a capture after
    // the stop below.
    impl_->control.reset();
    stopCapture();
}

void ScreenStream::addStreamOutput(StreamOutputType type, SampleHandler handler, std::shared_ptr<SerialQueue> queue) {
    std::lock_guard lock(impl_->lifecycle);
    // The capture thread reads queues and handlers without a lock, so they must not change once it
    // runs.
    if (impl_->started) throw streamError("outputs can only be added before the capture starts", MediaError::Kind::misuse);
    if (!queue || !handler) throw streamError("a stream output needs a handler and a queue", MediaError::Kind::misuse);
    if (type != StreamOutputType::screen) throw streamError("the screen stream delivers screen frames only", MediaError::Kind::misuse);
    auto& slot = impl_->queues[int(type)];
    if (slot) throw streamError("the stream already has an output of this type", MediaError::Kind::misuse);
    impl_->shared->handlers[int(type)] = std::move(handler);
    slot = std::move(queue);
}

void ScreenStream::startCapture() {
    // Held until the source has opened or failed, so a stop from another thread waits for the
    // outcome and then finds a thread it can join.
    std::lock_guard lock(impl_->lifecycle);
    Impl& d = *impl_;
    if (d.started) throw streamError("the capture was already started", MediaError::Kind::misuse);
    const auto& cfg = configuration_;
    if (cfg.width < 2 || cfg.height < 2 || cfg.width > 16384 || cfg.height > 16384)
        throw streamError("the capture size must be between 2 and 16384 pixels on each side", MediaError::Kind::misuse);
    if (cfg.queueDepth < 1 || cfg.queueDepth > 16) throw streamError("the capture queue depth must be 1 to 16", MediaError::Kind::misuse);
    // Written as a negated comparison so that NaN is refused too.
    if (!cfg.minimumFrameInterval.isNumeric() || !(cfg.minimumFrameInterval.seconds() > 0))
        throw streamError("the minimum frame interval must be a positive time", MediaError::Kind::misuse);
    // Set after the checks but before opening, so a refused configuration does not use up the one
    // start, while a source that fails to open does.
    d.started = true;

    std::promise<void> ready;
    auto readyFuture = ready.get_future();
    // The thread gets its own copies of filter and configuration. The reference to Impl stays
    // valid because the thread is joined before Impl is destroyed.
    d.capture = namedThread("cvl.screen.grab", [&d, f = filter_, c = configuration_,
                                                r = std::move(ready)](std::stop_token st) mutable {
        d.runCapture(st, std::move(f), std::move(c), std::move(r));
    });
    try {
        readyFuture.get();
    } catch (...) {
        d.shared->stopping = true;
        if (d.capture.joinable()) d.capture.join();
        // The thread has already ended here, so a later stopCapture has nothing to do and returns
        // at once.
        d.stopped = true;
        throw;
    }
}

void ScreenStream::stopCapture() {
    std::lock_guard lock(impl_->lifecycle);
    Impl& d = *impl_;
    if (d.stopped) return;
    d.stopped = true;
    {
        // After this no stop notice can begin; one already running finishes first.
        std::lock_guard delegateLock(d.shared->delegateMutex);
        d.shared->stopping = true;
    }
    // The loop looks at the request once per tick and its sleep is not cut short, so the join can
    // take up to about one frame interval. Without a start there is no thread, and both steps do
    // nothing.
    d.capture.request_stop();
    if (d.capture.joinable()) d.capture.join();
}

void ScreenStream::startCapture(Completion completion) {
    if (!impl_->control)
        impl_->control = std::make_unique<SerialQueue>("corvella.capture.control", ThreadName("cvl.stream.ctl"));
    // Capturing this is sound because the destructor empties the control queue before anything
    // else goes. The call without arguments inside picks the blocking overload.
    impl_->control->post([this, completion = std::move(completion)] {
        std::optional<MediaError> error;
        try {
            startCapture();
        } catch (const MediaError& e) {
            error = e;
        } catch (const std::exception& e) {
            error = streamError(e.what());
        }
        if (completion) completion(error);
    });
}

void ScreenStream::stopCapture(Completion completion) {
    if (!impl_->control)
        impl_->control = std::make_unique<SerialQueue>("corvella.capture.control", ThreadName("cvl.stream.ctl"));
    // Uses the same queue as the asynchronous start, so a stop asked for after a start runs after
    // it has finished.
    impl_->control->post([this, completion = std::move(completion)] {
        stopCapture();
        if (completion) completion(std::nullopt);
    });
}

// Takes no lock, so it does not wait for a start or stop in progress. The counters are read one
// after another and may be a frame apart.
ScreenStreamStats ScreenStream::stats() const {
    const auto& s = *impl_->shared;
    return {s.complete.load(), s.idle.load(), s.dropped.load()};
}

}  // namespace cvl
