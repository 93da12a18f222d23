#include "render/FrameRenderer.h"

#include "media/Yuv420.h"
#include "model/Layout.h"
#include "render/BandPool.h"
#include "render/ColorSpace.h"
#include "render/CursorArt.h"
#include "render/Resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace cvl {

using raster::IRect;
using raster::Mask;
using raster::Placement;
using raster::Point;
using raster::Rect;
using raster::Rows;

// Everything of a frame that depends only on the plan and the screen picture's size.
struct PreparedLayers {
    IRect frame;
    Rect video;                               // where the screen picture goes
    IRect videoPixels;                        // the pixels it touches, inside the frame
    std::shared_ptr<const PixelBuffer> base;  // background with the video's shadow
    Mask corners;                             // coverage of the rounded video rectangle over videoPixels
    // Per row of videoPixels: the columns [solidBegin, solidEnd) where that coverage is exactly 1,
    // so those pixels are plain copies of the screen.
    std::vector<int> solidBegin;
    std::vector<int> solidEnd;

    bool bubble = false;
    Rect bubbleRect;
    Mask bubbleShadow;  // black coverage, already at its opacity
    Mask rim;
    Mask bubbleDisc;
    IRect bubblePixels;  // every pixel the bubble, its rim and its shadow touch, inside the frame

    // The base in the encoders' 4:2:0, for frames kept in that format: wherever nothing is drawn
    // over the base its samples are copied from here instead of converted again in every frame.
    // Made by the first such frame.
    mutable std::once_flag base420Once;
    mutable std::shared_ptr<const PixelBuffer> base420;
};

namespace FrameRenderer {

namespace {

// Even, so that a frame kept as 4:2:0 has whole chroma rows in every band.
constexpr int kBandRows = 32;
static_assert(kBandRows % 2 == 0);

bool finite(double v) { return std::isfinite(v); }

unsigned threadsFor(RenderOptions options) {
    return options.threads == 0 ? BandPool::defaultThreads() : options.threads;
}

Rect toRect(const Layout::Rect& r) { return {r.x, r.y, r.width, r.height}; }

double clampUnit(double v) { return v >= 0 ? std::min(v, 1.0) : 0.0; }

IRect grow(const IRect& r, int by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

Layout::Size frameSize(const RenderPlan& plan) {
    const Layout::Size s = plan.outputSize();
    return {finite(s.width) && s.width > 0 ? s.width : 1, finite(s.height) && s.height > 0 ? s.height : 1};
}

double cornerRadiusFor(const RenderPlan& plan, const Rect& video) {
    double c = plan.edit().cornerRadius;
    if (!finite(c)) c = 0;
    c = std::clamp(c, 0.0, 0.5);
    return std::min(video.width, video.height) * c;
}

std::shared_ptr<const PreparedLayers> prepare(const RenderPlan& plan, Layout::Size videoSize) {
    auto p = std::make_shared<PreparedLayers>();
    const Layout::Size size = frameSize(plan);
    p->frame = frameBounds(plan);
    const double m = std::min(size.width, size.height);
    p->video = toRect(Layout::videoRect(size, videoSize, plan.edit().padding));
    const double radius = cornerRadiusFor(plan, p->video);

    std::shared_ptr<PixelBuffer> base = background(plan);
    const double s = plan.edit().shadow;
    if (s > 0.01) {
        const double sigma = 0.022 * m * std::max(s, 0.3);
        Rect moved = p->video;
        moved.y += 0.012 * m * s;
        Mask shadow(grow(raster::enclosing(moved), raster::blurReach(sigma) + 1));
        roundedRect(shadow, moved, radius);
        raster::gaussianBlur(shadow, sigma);
        raster::fillMask(*base, shadow, raster::Color{0, 0, 0, 1}, float(std::min(s, 1.0) * 0.55));
    }
    p->base = base;

    p->videoPixels = raster::intersect(raster::enclosing(p->video), p->frame);
    p->corners = Mask(p->videoPixels);
    roundedRect(p->corners, p->video, radius);
    const IRect& vp = p->videoPixels;
    p->solidBegin.assign(std::size_t(std::max(vp.height, 0)), 0);
    p->solidEnd.assign(std::size_t(std::max(vp.height, 0)), 0);
    for (int y = vp.y; y < vp.bottom(); ++y) {
        const float* row = p->corners.row(y);
        int a = 0;
        while (a < vp.width && row[a] != 1.f) ++a;
        int b = vp.width;
        while (b > a && row[b - 1] != 1.f) --b;
        // The shape is convex, so the full-coverage pixels of a row are one run.
        p->solidBegin[std::size_t(y - vp.y)] = vp.x + a;
        p->solidEnd[std::size_t(y - vp.y)] = vp.x + b;
    }

    if (plan.edit().showWebcam) {
        const Rect b = toRect(Layout::webcamRect(size, plan.edit().webcamCorner, plan.edit().webcamSize));
        const double r = b.width / 2;
        const Point c{b.x + r, b.y + b.height / 2};
        if (r > 0) {
            p->bubble = true;
            p->bubbleRect = b;
            const double sigma = 0.08 * r;
            const Point sc{c.x, c.y + 0.05 * r};
            p->bubbleShadow =
                Mask(grow(raster::enclosing({sc.x - r, sc.y - r, 2 * r, 2 * r}), raster::blurReach(sigma) + 1));
            disc(p->bubbleShadow, sc, r);
            raster::gaussianBlur(p->bubbleShadow, sigma);
            blackened(p->bubbleShadow, 0.35);
            const double rr = r + std::max(0.035 * r, 1.5);
            p->rim = Mask(raster::enclosing({c.x - rr, c.y - rr, 2 * rr, 2 * rr}));
            disc(p->rim, c, rr);
            p->bubbleDisc = Mask(raster::enclosing({c.x - r, c.y - r, 2 * r, 2 * r}));
            disc(p->bubbleDisc, c, r);
            const auto hull = [](const IRect& a, const IRect& b) {
                if (a.isEmpty()) return b;
                if (b.isEmpty()) return a;
                const int x = std::min(a.x, b.x), y = std::min(a.y, b.y);
                return IRect{x, y, std::max(a.right(), b.right()) - x, std::max(a.bottom(), b.bottom()) - y};
            };
            p->bubblePixels = raster::intersect(
                hull(hull(p->bubbleShadow.bounds(), p->rim.bounds()), p->bubbleDisc.bounds()), p->frame);
        }
    }
    return p;
}

const PixelBuffer& base420(const PreparedLayers& layers) {
    std::call_once(layers.base420Once, [&] {
        auto converted = PixelBuffer::make(layers.frame.width, layers.frame.height, PixelFormat::yuv420);
        bgraToYuv420(*layers.base, 0, layers.frame.height, *converted);
        layers.base420 = std::move(converted);
    });
    return *layers.base420;
}

// A scratch buffer per thread, grown as needed and kept.
PixelBuffer& grown(std::shared_ptr<PixelBuffer>& buffer, int width, int height) {
    if (!buffer || buffer->width() < width || buffer->height() < height)
        buffer = PixelBuffer::make(std::max(width, buffer ? buffer->width() : 1),
                                   std::max(height, buffer ? buffer->height() : 1));
    return *buffer;
}

// The screen's (or the webcam's) part of a band.
PixelBuffer& scratch(int width, int height) {
    thread_local std::shared_ptr<PixelBuffer> buffer;
    return grown(buffer, width, height);
}

// A whole band of the frame in BGRA, for a frame that is kept in another format: the band is
// converted while it is still in the cache (a band of 4K is half a megabyte).
PixelBuffer& bandScratch(int width, int height) {
    thread_local std::shared_ptr<PixelBuffer> buffer;
    return grown(buffer, width, height);
}

// The arrow picture to draw a pointer `scale` times the standard picture's size from, and the
// scale to draw it at. Enlarging a picture blurs it, so pointers larger than the standard picture
// are drawn from one drawn at 2, 4 or 8 times its size (made once, on first need, and kept).
std::pair<std::shared_ptr<const PixelBuffer>, double> arrowFor(double scale) {
    const std::shared_ptr<const PixelBuffer>& standard = CursorArt::arrow();
    if (!(scale > 1)) return {standard, scale};
    int level = 2;
    std::size_t index = 0;
    while (level < scale && level < 8) {
        level *= 2;
        ++index;
    }
    static std::mutex mutex;
    static std::array<std::shared_ptr<const PixelBuffer>, 3> enlarged;
    std::lock_guard lock(mutex);
    if (!enlarged[index]) {
        try {
            enlarged[index] = CursorArt::drawArrow(level);
        } catch (const std::exception&) {
            return {standard, scale};
        }
    }
    return {enlarged[index], scale / level};
}

struct Sprite {
    const PixelBuffer* picture;
    Placement placement;
    float opacity;
};

struct FrameWork {
    const PreparedLayers* layers = nullptr;
    std::optional<Resampler> screen;
    std::vector<Sprite> sprites;               // ripples in click order, then the arrow
    std::shared_ptr<const PixelBuffer> arrow;  // keeps the arrow's picture for the frame
    std::optional<Resampler> webcam;
};

// Mixes `src` (pixels from column x0 on) into `d` through coverage `cov` (also from x0), columns
// [from, to): d = s k + d (1 - k).
void mixSpan(std::uint32_t* d, const std::uint32_t* src, const float* cov, int x0, int from, int to) {
    for (int x = from; x < to; ++x) {
        const float k = cov[x - x0];
        if (k <= 0.f) continue;
        const std::uint32_t sp = src[x - x0];
        if (k >= 1.f) {
            d[x] = sp;
            continue;
        }
        const std::uint32_t dp = d[x];
        std::uint32_t r = 0;
        for (int sh = 0; sh < 32; sh += 8) {
            const float v = float((sp >> sh) & 255u) * k + float((dp >> sh) & 255u) * (1.f - k);
            r |= std::uint32_t(std::clamp(v + 0.5f, 0.f, 255.f)) << sh;
        }
        d[x] = r;
    }
}

// The ripples and the arrow into `s`, a buffer whose pixel (0, 0) is frame pixel (left, top),
// within `clip` (of `s`).
void drawSprites(PixelBuffer& s, const FrameWork& w, int left, int top, const IRect& clip) {
    for (const Sprite& sprite : w.sprites) {
        Placement p = sprite.placement;
        p.offsetX -= left;
        p.offsetY -= top;
        raster::DrawOptions o;
        o.opacity = sprite.opacity;
        o.clip = clip;
        raster::drawImage(s, *sprite.picture, p, o);
    }
}

// Columns [begin, end) of a band.
struct Columns {
    int begin = 0;
    int end = 0;
};

// The webcam's bubble with its shadow and rim over frame rows [y0, y1) of `out`, whose row 0 is
// frame row `top`.
void drawBubble(PixelBuffer& out, const FrameWork& w, int y0, int y1, int top) {
    const PreparedLayers& L = *w.layers;
    if (!w.webcam || !L.bubble) return;
    const Rows band{y0, y1};
    raster::fillMask(out, L.bubbleShadow, raster::Color{0, 0, 0, 1}, 1.f, band, top);
    raster::fillMask(out, L.rim, raster::Color{1, 1, 1, 1}, 1.f, band, top);
    const IRect& area = w.webcam->area();
    const int wy0 = std::max(y0, area.y);
    const int wy1 = std::min(y1, area.bottom());
    if (wy1 > wy0) {
        PixelBuffer& s = scratch(area.width, wy1 - wy0);
        w.webcam->fill(s, wy0, wy1);
        const IRect& mb = L.bubbleDisc.bounds();
        for (int y = wy0; y < wy1; ++y) {
            // The area is the disc's bounds cut to the frame.
            mixSpan(out.pixels(y - top), s.pixels(y - wy0), L.bubbleDisc.row(y) + (area.x - mb.x), area.x, area.x,
                    area.right());
        }
    }
}

// Frame rows [y0, y1) into `out`, whose row 0 is frame row `top` (the frame itself, or a buffer
// of the band's own). The base is copied only within `columns`, which must hold every column the
// band draws on (all of them when empty).
void drawBand(PixelBuffer& out, const FrameWork& w, int y0, int y1, int top, std::span<const Columns> columns = {}) {
    const PreparedLayers& L = *w.layers;
    const int width = L.frame.width;
    const IRect& vp = L.videoPixels;
    const bool screen = w.screen.has_value() && !vp.isEmpty();
    const Columns whole[] = {{0, width}};
    if (columns.empty()) columns = whole;

    for (int y = y0; y < y1; ++y) {
        std::uint32_t* d = out.pixels(y - top);
        const std::uint32_t* b = L.base->pixels(y);
        // The solid part is overwritten by the screen below; the base goes around it.
        int a = width, e = width;
        if (screen && y >= vp.y && y < vp.bottom()) {
            a = L.solidBegin[std::size_t(y - vp.y)];
            e = std::max(a, L.solidEnd[std::size_t(y - vp.y)]);
        }
        for (const Columns& c : columns) {
            const int left = std::min(c.end, a);
            if (left > c.begin) std::memcpy(d + c.begin, b + c.begin, std::size_t(left - c.begin) * 4);
            const int right = std::max(c.begin, e);
            if (c.end > right) std::memcpy(d + right, b + right, std::size_t(c.end - right) * 4);
        }
    }
    if (!screen) return;

    const int sy0 = std::max(y0, vp.y);
    const int sy1 = std::min(y1, vp.bottom());
    if (sy1 > sy0) {
        const int rows = sy1 - sy0;
        PixelBuffer& s = scratch(vp.width, rows);
        w.screen->fill(s, sy0, sy1);
        drawSprites(s, w, vp.x, sy0, {0, 0, vp.width, rows});
        for (int y = sy0; y < sy1; ++y) {
            const std::uint32_t* src = s.pixels(y - sy0);
            std::uint32_t* d = out.pixels(y - top);
            const float* cov = L.corners.row(y);
            const int a = L.solidBegin[std::size_t(y - vp.y)];
            const int e = std::max(a, L.solidEnd[std::size_t(y - vp.y)]);
            if (e > a) std::memcpy(d + a, src + (a - vp.x), std::size_t(e - a) * 4);
            mixSpan(d, src, cov, vp.x, vp.x, a);
            mixSpan(d, src, cov, vp.x, e, vp.right());
        }
    }

    drawBubble(out, w, y0, y1, top);
}

// The pointer, its ripples and the webcam's picture in its bubble, for the frame at `sourceTime`
// whose screen shows the part `n` of itself (fractions of its size) in the video rectangle, at a
// zoom of `zoomScale`, moved by `snap`.
void addOverlays(FrameWork& work, const RenderPlan& plan, const PixelBuffer* webcam, double sourceTime, const Rect& n,
                 double zoomScale, Point snap) {
    const PreparedLayers* layers = work.layers;
    const EditSettings& edit = plan.edit();
    const IRect& f = layers->frame;
    const Rect& v = layers->video;
    std::optional<NPoint> pointer;
    if (edit.showCursor && plan.cursor()) pointer = plan.cursor()->position(sourceTime);
    if (pointer) {
        const double size = std::isnan(edit.cursorSize) ? 0.4 : std::clamp(edit.cursorSize, 0.4, 4.0);
        const double k = v.height * 0.028 * size * zoomScale;
        auto place = [&](double qx, double qy) {
            return Point{v.x + v.width * (qx - n.x) / n.width + snap.x,
                         v.y + v.height * (qy - n.y) / n.height + snap.y};
        };
        if (edit.clickRipple) {
            const std::shared_ptr<const PixelBuffer>& ring = CursorArt::ring();
            const auto& clicks = plan.clicks();
            auto it = std::lower_bound(clicks.begin(), clicks.end(), sourceTime - 0.5,
                                       [](const ClickEvent& c, double t) { return c.t < t; });
            for (; ring && it != clicks.end() && it->t <= sourceTime; ++it) {
                const double d = sourceTime - it->t;
                if (!(d >= 0 && d < 0.5)) continue;
                const double p = std::clamp(d / 0.5, 0.0, 1.0);
                const double diameter = (p * p * (3 - 2 * p) * 1.8 + 0.5) * k;
                const double scale = diameter / ring->width();
                const Point c = place(it->x, it->y);
                work.sprites.push_back(
                    {ring.get(),
                     {scale, scale, c.x - ring->width() / 2.0 * scale, c.y - ring->height() / 2.0 * scale},
                     float(std::clamp(1 - p, 0.0, 1.0))});
            }
        }
        const double arrowScale = k / CursorArt::arrowTipToBottom;
        const auto [arrow, scale] = arrowFor(arrowScale);
        if (arrow) {
            const Point tip = place(pointer->x, pointer->y);
            work.arrow = arrow;
            work.sprites.push_back({arrow.get(),
                                    {scale, scale, tip.x - CursorArt::arrowHotSpot.x * arrowScale,
                                     tip.y - CursorArt::arrowHotSpot.y * arrowScale},
                                    1.f});
        }
    }

    if (webcam != nullptr && edit.showWebcam && webcam->width() > 0 && webcam->height() > 0 && layers->bubble) {
        const double ww = webcam->width();
        const double wh = webcam->height();
        const double side = std::min(ww, wh);
        const double x0 = (ww - side) / 2;
        const double y0 = (wh - side) / 2;
        const Rect& b = layers->bubbleRect;
        const double s = b.width / side;
        const double sy = b.height / side;
        const Placement placed = plan.meta().webcamMirrored
                                     ? Placement{-s, sy, b.x + (x0 + side) * s, b.y - y0 * sy}
                                     : Placement{s, sy, b.x - x0 * s, b.y - y0 * sy};
        const IRect square{int(std::floor(x0)), int(std::floor(y0)), int(side), int(side)};
        work.webcam.emplace(*webcam, placed, raster::intersect(layers->bubbleDisc.bounds(), f), square);
        if (work.webcam->area().isEmpty()) work.webcam.reset();
    }
}

int evenDown(int v) { return v - (v & 1); }
int evenUp(int v) { return v + (v & 1); }

// Columns [begin, end) of a frame `width` wide, widened to whole 4:2:0 chroma samples.
Columns widened(int begin, int end, int width) { return Columns{evenDown(begin), std::min(width, evenUp(end))}; }

// Sorted, with overlapping and touching columns merged into one.
void merge(std::vector<Columns>& columns) {
    std::sort(columns.begin(), columns.end(), [](const Columns& a, const Columns& b) { return a.begin < b.begin; });
    std::size_t kept = 0;
    for (const Columns& c : columns) {
        if (c.end <= c.begin) continue;
        if (kept > 0 && c.begin <= columns[kept - 1].end) {
            columns[kept - 1].end = std::max(columns[kept - 1].end, c.end);
        } else {
            columns[kept++] = c;
        }
    }
    columns.resize(kept);
}

// Adds to `drawn` the columns of `r`, widened to whole chroma samples, when it meets rows [y0, y1).
void addColumnsInRows(std::vector<Columns>& drawn, const IRect& r, int y0, int y1, int width) {
    if (!r.isEmpty() && r.bottom() > y0 && r.y < y1) drawn.push_back(widened(r.x, r.right(), width));
}

// Into `drawn`: the columns of rows [y0, y1) that a frame draws something on over its base (the
// screen, the webcam's bubble), widened to whole 4:2:0 chroma samples, sorted and merged.
void drawnColumns(const FrameWork& w, int y0, int y1, std::vector<Columns>& drawn) {
    const PreparedLayers& L = *w.layers;
    drawn.clear();
    if (w.screen) addColumnsInRows(drawn, L.videoPixels, y0, y1, L.frame.width);
    if (w.webcam && L.bubble) addColumnsInRows(drawn, L.bubblePixels, y0, y1, L.frame.width);
    merge(drawn);
}

// Rows [y0, y1) of a 4:2:0 frame from the kept base, outside the given columns (sorted, apart,
// on even columns unless at the right edge).
void copyColumns420(const PixelBuffer& from, PixelBuffer& to, int y0, int y1, std::span<const Columns> skip) {
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int r0 = y0 >> shift;
        const int r1 = plane == 0 ? y1 : (y1 + 1) / 2;
        const int width = to.planeWidth(plane);
        for (int r = r0; r < r1; ++r) {
            const std::uint8_t* s = from.plane(plane) + std::ptrdiff_t(r) * from.planeStride(plane);
            std::uint8_t* d = to.plane(plane) + std::ptrdiff_t(r) * to.planeStride(plane);
            int at = 0;
            for (const Columns& c : skip) {
                const int begin = c.begin >> shift;
                if (begin > at) std::memcpy(d + at, s + at, std::size_t(begin - at));
                at = std::max(at, (c.end + shift) >> shift);
            }
            if (width > at) std::memcpy(d + at, s + at, std::size_t(width - at));
        }
    }
}

// What a screen scaled into `area` covers once its edges are repeated over the video rectangle's
// pixels `vp` around it: both together, on whole chroma samples, no wider or taller than frame `f`.
IRect coveredBy(const IRect& area, const IRect& vp, const IRect& f) {
    const int x = evenDown(std::min(area.x, vp.x)), y = evenDown(std::min(area.y, vp.y));
    return {x, y, std::min(f.width, evenUp(std::max(area.right(), vp.right()))) - x,
            std::min(f.height, evenUp(std::max(area.bottom(), vp.bottom()))) - y};
}

// Frames drawn straight into the encoders' format fill a buffer of exactly the frame's size.
void requireFrame420(const PixelBuffer& out, const IRect& f) {
    if (out.width() != f.width || out.height() != f.height || out.format() != PixelFormat::yuv420)
        throw std::invalid_argument("the output buffer is not a 4:2:0 buffer of the plan's frame size");
}

// The samples of `covered` outside `area` (both of whole chroma samples, `area` inside `covered`)
// repeat the nearest edge samples of `area`: the screen scaled into `area` then reaches every pixel
// of the video rectangle, also one its placement on whole chroma samples left out.
void repeatEdges(PixelBuffer& out, const IRect& area, const IRect& covered) {
    if (area == covered) return;
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        const int ax = area.x >> shift, ar = area.right() >> shift, ay = area.y >> shift, ab = area.bottom() >> shift;
        const int cx = covered.x >> shift, cr = (covered.right() + shift) >> shift;
        const int cy = covered.y >> shift, cb = (covered.bottom() + shift) >> shift;
        std::uint8_t* base = out.plane(plane);
        const std::ptrdiff_t stride = out.planeStride(plane);
        for (int y = ay; y < ab; ++y) {
            std::uint8_t* row = base + std::ptrdiff_t(y) * stride;
            std::fill(row + cx, row + ax, row[ax]);
            std::fill(row + ar, row + cr, row[ar - 1]);
        }
        for (int y = cy; y < ay; ++y)
            std::memcpy(base + std::ptrdiff_t(y) * stride + cx, base + std::ptrdiff_t(ay) * stride + cx, std::size_t(cr - cx));
        for (int y = ab; y < cb; ++y)
            std::memcpy(base + std::ptrdiff_t(y) * stride + cx, base + std::ptrdiff_t(ab - 1) * stride + cx,
                        std::size_t(cr - cx));
    }
}

// Rows [y0, y1) of a 4:2:0 frame whose video rectangle already holds the screen, scaled there
// from its decoded planes (repeatEdges included). Where the screen is solid and nothing is drawn
// over it, its samples stay; around it the kept base is copied; and the blocks of whole chroma
// samples where anything is blended (the rounded and fractional edges, the sprites, the bubble)
// are drawn in BGRA, from the screen's samples converted back, and converted again.
void overScreenBand(PixelBuffer& out, const PixelBuffer& kept, const FrameWork& w, int y0, int y1) {
    const PreparedLayers& L = *w.layers;
    const int width = L.frame.width;
    const IRect& vp = L.videoPixels;
    const int sy0 = std::max(y0, vp.y);
    const int sy1 = std::min(y1, vp.bottom());
    thread_local std::vector<Columns> drawn;
    drawn.clear();
    Columns keep{};
    if (sy1 > sy0) {
        int solidBegin = vp.x, solidEnd = vp.right();
        for (int y = sy0; y < sy1; ++y) {
            solidBegin = std::max(solidBegin, L.solidBegin[std::size_t(y - vp.y)]);
            solidEnd = std::min(solidEnd, L.solidEnd[std::size_t(y - vp.y)]);
        }
        keep = {evenUp(solidBegin), evenDown(solidEnd)};
        // A chroma sample shared by a row of the screen and one outside it is blended too.
        const bool straddles = (sy0 == vp.y && vp.y % 2 != 0) || (sy1 == vp.bottom() && vp.bottom() % 2 != 0);
        if (straddles || keep.end <= keep.begin) {
            drawn.push_back(widened(vp.x, vp.right(), width));
            keep = {};
        } else {
            drawn.push_back(widened(vp.x, keep.begin, width));
            drawn.push_back(widened(keep.end, vp.right(), width));
        }
        for (const Sprite& sprite : w.sprites) {
            const Placement& p = sprite.placement;
            // The resampler's reach beyond the picture's own pixels included.
            const IRect box = raster::intersect(
                grow(raster::enclosing({p.offsetX, p.offsetY, sprite.picture->width() * p.scaleX,
                                        sprite.picture->height() * p.scaleY}),
                     2),
                IRect{vp.x, sy0, vp.width, sy1 - sy0});
            if (!box.isEmpty()) drawn.push_back(widened(box.x, box.right(), width));
        }
    }
    if (w.webcam && L.bubble) addColumnsInRows(drawn, L.bubblePixels, y0, y1, width);
    merge(drawn);

    // The base around the screen and its blended columns.
    if (sy1 > sy0) {
        copyColumns420(kept, out, y0, sy0, drawn);
        thread_local std::vector<Columns> skip;
        skip.assign(drawn.begin(), drawn.end());
        skip.push_back(keep);
        merge(skip);
        copyColumns420(kept, out, sy0, sy1, skip);
        copyColumns420(kept, out, sy1, y1, drawn);
    } else {
        copyColumns420(kept, out, y0, y1, drawn);
    }
    if (drawn.empty()) return;

    PixelBuffer& band = bandScratch(width, kBandRows);
    for (int y = y0; y < y1; ++y) {
        std::uint32_t* d = band.pixels(y - y0);
        const std::uint32_t* b = L.base->pixels(y);
        for (const Columns& c : drawn) std::memcpy(d + c.begin, b + c.begin, std::size_t(c.end - c.begin) * 4);
    }
    if (sy1 > sy0) {
        const int rows = sy1 - sy0;
        PixelBuffer& s = scratch(vp.width, rows);
        for (const Columns& c : drawn) {
            const int a = std::max(c.begin, vp.x);
            const int e = std::min(c.end, vp.right());
            if (e <= a) continue;
            yuv420ToBgra(out, sy0, sy1, a, e, s.pixels(0) + (a - vp.x), s.stride());
            drawSprites(s, w, vp.x, sy0, {a - vp.x, 0, e - a, rows});
            for (int y = sy0; y < sy1; ++y)
                mixSpan(band.pixels(y - y0), s.pixels(y - sy0), L.corners.row(y), vp.x, a, e);
        }
    }
    drawBubble(band, w, y0, y1, y0);
    for (const Columns& c : drawn) bgraToYuv420(band, y0, y1, out, c.begin, c.end);
}

}  // namespace

IRect frameBounds(const RenderPlan& plan) {
    const Layout::Size s = frameSize(plan);
    auto side = [](double v) { return int(std::clamp(std::lround(std::min(v, 1e6)), 1L, 1L << 20)); };
    return {0, 0, side(s.width), side(s.height)};
}

std::shared_ptr<PixelBuffer> render(const RenderPlan& plan, const PixelBuffer* source, const PixelBuffer* webcam,
                                    double sourceTime, RenderOptions options, Layout::Size sourceSize,
                                    PixelRect sourceRegion) {
    const IRect f = frameBounds(plan);
    std::shared_ptr<PixelBuffer> out = PixelBuffer::make(f.width, f.height);
    renderInto(*out, plan, source, webcam, sourceTime, options, sourceSize, sourceRegion);
    return out;
}

double drawnScale(const RenderPlan& plan, TrackID track, double sourceTime, Layout::Size stored) {
    if (!(stored.width > 0 && stored.height > 0 && finite(stored.width) && finite(stored.height))) return 1;
    double scale = 1;
    if (track == plan.screenTrackID()) {
        // The rectangle is laid out for the upright picture; the fraction is the same either way.
        const Layout::Size upright =
            plan.meta().orientation >= 5 ? Layout::Size{stored.height, stored.width} : stored;
        const Layout::Rect v = Layout::videoRect(frameSize(plan), upright, plan.edit().padding);
        const double zoom = plan.zoom().state(sourceTime).scale;
        scale = v.width * zoom / upright.width;
        // While a zoom changes, every frame would want another size, and each new size costs the
        // reader a new converter and new buffers; the size then moves in steps of a twelfth of an
        // octave, rounded up, so nothing is lost.
        if (zoom != 1 && scale > 0 && scale < 1) scale = std::exp2(std::ceil(std::log2(scale) * 12 - 1e-9) / 12);
        // Unzoomed, a screen shown larger than recorded (a 2880x1800 recording in a 4K frame) is
        // enlarged by the reader too, in planar YUV while its colours are converted, at a quarter
        // of the memory traffic of resampling its four-channel pixels here; the picture is then
        // copied pixel for pixel. Zoomed frames keep the stored size: every step of a zoom would
        // otherwise make a new, ever larger picture.
        if (zoom == 1 && scale > 1 && finite(scale)) return scale;
    } else if (plan.webcamTrackID() && track == *plan.webcamTrackID()) {
        if (!plan.edit().showWebcam) return 1;
        // The bubble shows the middle square of the picture.
        const Layout::Rect b = Layout::webcamRect(frameSize(plan), plan.edit().webcamCorner, plan.edit().webcamSize);
        scale = b.width / std::min(stored.width, stored.height);
    }
    return scale > 0 && finite(scale) ? std::min(scale, 1.0) : 1.0;
}

PixelRect plainScreenArea(const RenderPlan& plan, double sourceTime, PixelSize stored) {
    if (stored.width <= 0 || stored.height <= 0 || plan.meta().orientation > 1) return {};
    const EditSettings& edit = plan.edit();
    if (plan.zoom().state(sourceTime).scale != 1) return {};
    if (edit.showWebcam && plan.webcamTrackID()) return {};
    if (edit.showCursor && plan.cursor() && plan.cursor()->position(sourceTime)) return {};
    const Rect v = toRect(Layout::videoRect(frameSize(plan), {double(stored.width), double(stored.height)}, edit.padding));
    if (cornerRadiusFor(plan, v) > 0) return {};
    const IRect f = frameBounds(plan);
    const IRect area{int(v.x), int(v.y), int(v.width), int(v.height)};
    const bool whole = v.x == area.x && v.y == area.y && v.width == area.width && v.height == area.height;
    if (!whole || area.isEmpty() || area.x % 2 != 0 || area.y % 2 != 0 || area.width % 2 != 0 ||
        area.height % 2 != 0 || raster::intersect(area, f) != area)
        return {};
    return area;
}

void renderPlainInto(PixelBuffer& out, const RenderPlan& plan, PixelSize stored, const PixelRect& area,
                     const std::function<void(PixelBuffer&, const PixelRect&)>& fill) {
    const IRect f = frameBounds(plan);
    requireFrame420(out, f);
    const Layout::Size videoSize{double(stored.width), double(stored.height)};
    const std::shared_ptr<const PreparedLayers> layers =
        plan.prepared(videoSize, [&] { return prepare(plan, videoSize); });
    const PixelBuffer& kept = base420(*layers);
    const Columns screen[] = {{area.x, area.right()}};
    copyColumns420(kept, out, 0, area.y, {});
    copyColumns420(kept, out, area.y, area.bottom(), screen);
    copyColumns420(kept, out, area.bottom(), f.height, {});
    fill(out, area);
}

PixelRect screenArea420(const RenderPlan& plan, double sourceTime, PixelSize stored) {
    if (stored.width <= 0 || stored.height <= 0 || plan.meta().orientation > 1) return {};
    if (plan.zoom().state(sourceTime).scale != 1) return {};
    const Rect v =
        toRect(Layout::videoRect(frameSize(plan), {double(stored.width), double(stored.height)}, plan.edit().padding));
    if (!(finite(v.x) && finite(v.y) && finite(v.width) && finite(v.height)) || !(v.width >= 1 && v.height >= 1) ||
        v.width > 1e6 || v.height > 1e6)
        return {};
    // The size the reader makes the picture renderInto copies pixel for pixel (each side rounded
    // up to even), centred as renderInto centres it, on the nearest even pixel.
    const auto side = [](double length) {
        const int n = int(std::ceil(length - 1e-6));
        return n + n % 2;
    };
    const int w = side(v.width), h = side(v.height);
    const auto at = [](double start, double length, int n) { return 2 * int(std::lround((start + (length - n) / 2) / 2)); };
    const IRect area{at(v.x, v.width, w), at(v.y, v.height, h), w, h};
    const IRect f = frameBounds(plan);
    const IRect vp = raster::intersect(raster::enclosing(v), f);
    if (area.isEmpty() || vp.isEmpty() || raster::intersect(area, f) != area) return {};
    // Its edges repeated over what the rectangle covers beyond it must stay in the frame too.
    const IRect covered = coveredBy(area, vp, f);
    if (raster::intersect(covered, f) != covered) return {};
    return area;
}

void renderOverScreenInto(PixelBuffer& out, const RenderPlan& plan, const PixelBuffer* webcam, double sourceTime,
                          PixelSize stored, const PixelRect& area,
                          const std::function<void(PixelBuffer&, const PixelRect&)>& fill, RenderOptions options) {
    const IRect f = frameBounds(plan);
    requireFrame420(out, f);
    if (area.isEmpty() || area.x % 2 != 0 || area.y % 2 != 0 || area.width % 2 != 0 || area.height % 2 != 0 ||
        raster::intersect(area, f) != area)
        throw std::invalid_argument("the screen's area is not of whole chroma samples inside the frame");
    const Layout::Size videoSize{double(stored.width), double(stored.height)};
    const std::shared_ptr<const PreparedLayers> layers =
        plan.prepared(videoSize, [&] { return prepare(plan, videoSize); });
    const IRect& vp = layers->videoPixels;
    const IRect covered = coveredBy(area, vp, f);
    fill(out, area);
    repeatEdges(out, area, covered);

    FrameWork work;
    work.layers = layers.get();
    addOverlays(work, plan, webcam, sourceTime, Rect{0, 0, 1, 1}, 1, Point{0, 0});
    const PixelBuffer& kept = base420(*layers);
    const std::size_t bands = std::size_t((f.height + kBandRows - 1) / kBandRows);
    BandPool::run(bands, threadsFor(options), [&](std::size_t i) {
        const int y0 = int(i) * kBandRows;
        overScreenBand(out, kept, work, y0, std::min(f.height, y0 + kBandRows));
    });
}

PixelRect drawnRegion(const RenderPlan& plan, TrackID track, double sourceTime, PixelSize stored) {
    const PixelRect whole{0, 0, stored.width, stored.height};
    if (whole.isEmpty() || track != plan.screenTrackID() || plan.meta().orientation > 1) return whole;
    const ZoomState z = plan.zoom().state(sourceTime);
    if (!(z.scale > 1) || !finite(z.scale) || !finite(z.center.x) || !finite(z.center.y)) return whole;
    const double scale = drawnScale(plan, track, sourceTime, {double(stored.width), double(stored.height)});
    // The zoom stepped down: the part is at least as large as what is shown.
    const double stepped = std::min(z.scale, std::exp2(std::floor(std::log2(z.scale) * 12 + 1e-9) / 12));
    // The reader's bicubic reaches two picture pixels either side, the renderer's cubic two frame
    // pixels (a little more in picture pixels, which are at most a step larger); in stored pixels
    // that is about 4.2 / scale.
    const int margin = int(std::ceil(6 / scale)) + 2;
    // The part starts on a multiple of this many pixels wherever it can, so the converter reads
    // aligned rows; as much slack in its length keeps it covering what is shown.
    constexpr int kAlign = 32;
    auto span = [&](double centre, int side) -> std::pair<int, int> {
        int length = int(std::ceil(side / stepped)) + 2 * margin + kAlign;
        length += length % 2;
        if (length >= side) return {0, side};
        const double shown = (centre - 0.5 / z.scale) * side;
        int at = int(std::clamp(std::floor((shown - margin) / kAlign) * kAlign, 0.0, double(side - length)));
        at -= at % 2;
        return {at, length};
    };
    const auto [x, w] = span(z.center.x, stored.width);
    const auto [y, h] = span(z.center.y, stored.height);
    return {x, y, w, h};
}

void renderInto(PixelBuffer& out, const RenderPlan& plan, const PixelBuffer* source, const PixelBuffer* webcam,
                double sourceTime, RenderOptions options, Layout::Size sourceSize, PixelRect sourceRegion) {
    const IRect f = frameBounds(plan);
    if (out.width() != f.width || out.height() != f.height)
        throw std::invalid_argument("the output buffer does not have the plan's frame size");

    if (source != nullptr && (source->width() <= 0 || source->height() <= 0)) source = nullptr;
    const bool sized = sourceSize.width > 0 && sourceSize.height > 0 && finite(sourceSize.width) &&
                       finite(sourceSize.height);
    const Layout::Size videoSize =
        source == nullptr ? Layout::Size{std::max(plan.meta().width, 1.0), std::max(plan.meta().height, 1.0)}
        : sized           ? sourceSize
                          : Layout::Size{double(source->width()), double(source->height())};
    const std::shared_ptr<const PreparedLayers> layers =
        plan.prepared(videoSize, [&] { return prepare(plan, videoSize); });

    FrameWork work;
    work.layers = layers.get();
    if (source != nullptr) {
        const Rect& v = layers->video;
        const double sw = source->width();
        const double sh = source->height();
        const ZoomState z = plan.zoom().state(sourceTime);
        const Rect n{z.center.x - 0.5 / z.scale, z.center.y - 0.5 / z.scale, 1 / z.scale, 1 / z.scale};
        Rect crop{n.x * sw, n.y * sh, std::max(n.width * sw, 1.0), std::max(n.height * sh, 1.0)};
        const bool part = sized && !sourceRegion.isEmpty() &&
                          !(sourceRegion.x == 0 && sourceRegion.y == 0 && sourceRegion.width == videoSize.width &&
                            sourceRegion.height == videoSize.height);
        // The picture's own pixels of the screen's top left corner (outside a part read).
        Point origin{0, 0};
        if (part) {
            // The picture holds only sourceRegion of the screen, at its own scale.
            const double kx = sw / sourceRegion.width;
            const double ky = sh / sourceRegion.height;
            crop = {(n.x * videoSize.width - sourceRegion.x) * kx, (n.y * videoSize.height - sourceRegion.y) * ky,
                    std::max(n.width * videoSize.width * kx, 1.0), std::max(n.height * videoSize.height * ky, 1.0)};
            origin = {-sourceRegion.x * kx, -sourceRegion.y * ky};
        }
        Placement placement = Placement::mapping(crop, v);
        // Unzoomed and within two pixels of the rectangle's size (a picture read at the size it
        // is drawn at, each side rounded up to even), the picture is copied pixel for pixel,
        // centred on the rectangle at a whole position: under a pixel of its edge goes under the
        // rounded corners, instead of a resampling that softens every edge of small text.
        if (!part && z.scale == 1 && std::fabs(v.width - sw) < 2 && std::fabs(v.height - sh) < 2)
            placement = Placement{1, 1, std::round(v.x + (v.width - sw) / 2), std::round(v.y + (v.height - sh) / 2)};
        // While a zoom holds its scale, the screen's corner is put on a whole pixel (under half a
        // pixel away). A camera that pans then moves the frame by whole pixels, which the encoder
        // finds exactly; panned by fractions, every edge on the screen would be resampled anew in
        // each frame and cost the encoder nearly as much as a new picture. One that creeps to rest
        // changes nothing once it is within half a pixel. The pointer and ripples move along, so
        // they stay over what they point at. Eased zooms keep their exact, continuous placement.
        Point snap{0, 0};
        if (z.scale != 1 && plan.zoom().holds(sourceTime)) {
            const Point corner = placement.apply(origin);
            snap = {std::round(corner.x) - corner.x, std::round(corner.y) - corner.y};
            if (finite(snap.x) && finite(snap.y)) {
                placement.offsetX += snap.x;
                placement.offsetY += snap.y;
            } else {
                snap = {0, 0};
            }
        }
        work.screen.emplace(*source, placement, layers->videoPixels);
        // A placement that cannot be used (nothing finite to map) leaves the background alone.
        if (work.screen->area().isEmpty()) work.screen.reset();

        addOverlays(work, plan, webcam, sourceTime, n, z.scale, snap);
    }

    const std::size_t bands = std::size_t((f.height + kBandRows - 1) / kBandRows);
    const bool yuv = out.format() == PixelFormat::yuv420;
    BandPool::run(bands, threadsFor(options), [&](std::size_t i) {
        const int y0 = int(i) * kBandRows;
        const int y1 = std::min(f.height, y0 + kBandRows);
        if (!yuv) {
            drawBand(out, work, y0, y1, 0);
            return;
        }
        // Only the columns something is drawn on are drawn in BGRA and converted; the rest of
        // the band is the base's, whose samples are copied as they are.
        thread_local std::vector<Columns> drawn;
        drawnColumns(work, y0, y1, drawn);
        copyColumns420(base420(*work.layers), out, y0, y1, drawn);
        if (drawn.empty()) return;
        PixelBuffer& band = bandScratch(f.width, kBandRows);
        drawBand(band, work, y0, y1, y0, drawn);
        for (const Columns& c : drawn) bgraToYuv420(band, y0, y1, out, c.begin, c.end);
    });
}

std::shared_ptr<const PixelBuffer> orient(std::shared_ptr<const PixelBuffer> image, std::int64_t code,
                                          RenderOptions options) {
    if (!image || code <= 1) return image;
    code = std::min<std::int64_t>(code, 8);
    const int w = image->width();
    const int h = image->height();
    const bool swap = code >= 5;
    auto out = PixelBuffer::make(swap ? h : w, swap ? w : h);
    const int ow = out->width();
    const int oh = out->height();
    // In square tiles, so the quarter turns read the source a few cache lines at a time instead
    // of one pixel per row; bands of tiles go to the band pool.
    constexpr int tile = 32;
    const std::size_t bands = std::size_t((oh + tile - 1) / tile);
    BandPool::run(bands, threadsFor(options), [&](std::size_t band) {
        const int ty = int(band) * tile;
        for (int tx = 0; tx < ow; tx += tile) {
            for (int y = ty; y < std::min(oh, ty + tile); ++y) {
                std::uint32_t* d = out->pixels(y);
                for (int x = tx; x < std::min(ow, tx + tile); ++x) {
                    int sx = x, sy = y;
                    switch (code) {
                        case 2: sx = w - 1 - x; break;  // mirrored left to right
                        case 3:
                            sx = w - 1 - x;
                            sy = h - 1 - y;
                            break;                      // turned half round
                        case 4: sy = h - 1 - y; break;  // mirrored top to bottom
                        case 5:
                            sx = y;
                            sy = x;
                            break;  // transposed
                        case 6:
                            sx = y;
                            sy = h - 1 - x;
                            break;  // stored a quarter turn anticlockwise
                        case 7:
                            sx = w - 1 - y;
                            sy = h - 1 - x;
                            break;  // transversed
                        default:
                            sx = w - 1 - y;
                            sy = x;
                            break;  // 8: stored a quarter turn clockwise
                    }
                    d[x] = image->pixels(sy)[sx];
                }
            }
        }
    });
    return out;
}

std::shared_ptr<PixelBuffer> background(const RenderPlan& plan) {
    const IRect f = frameBounds(plan);
    const Layout::Size size = frameSize(plan);
    auto out = PixelBuffer::make(f.width, f.height);
    const Background& bg = plan.edit().background;
    if (const Background::Gradient* g = bg.asGradient()) {
        gradient(*out, Gradients::preset(g->index), size, f);
    } else if (const Background::Solid* s = bg.asSolid()) {
        raster::fill(*out, sRGB().color(s->colour, 1), f);
    } else {
        const std::shared_ptr<const PixelBuffer>& picture = plan.backgroundImage();
        if (picture && picture->width() > 0 && picture->height() > 0) {
            const double pw = picture->width();
            const double ph = picture->height();
            const double s = std::max(size.width / pw, size.height / ph);
            raster::DrawOptions o;
            o.edge = raster::Edge::clamp;
            o.blend = raster::Blend::mix;
            raster::drawImage(*out, *picture, {s, s, (size.width - pw * s) / 2, (size.height - ph * s) / 2}, o);
        } else {
            gradient(*out, Gradients::all[0], size, f);
        }
    }
    return out;
}

void gradient(PixelBuffer& dst, const Gradients::Preset& preset, Layout::Size size, const IRect& area, Rows rows) {
    const ColorSpace& cs = sRGB();
    raster::fillLinearGradient(dst, {0, 0}, cs.color(preset.a), {size.width, size.height}, cs.color(preset.b), area,
                               rows);
}

void roundedRect(Mask& mask, const Rect& rect, double radius, Rows rows) {
    raster::fillRoundedRect(mask, rect, finite(radius) ? std::max(radius, 0.0) : 0.0, rows);
}

void disc(Mask& mask, Point center, double radius, Rows rows) {
    if (!(radius > 0)) return;
    raster::fillSoftDisc(mask, center, std::max(radius - 1.2, 0.0), radius, rows);
}

void blend(const PixelBuffer& image, PixelBuffer& over, const Mask& mask, Rows rows) {
    raster::DrawOptions o;
    o.blend = raster::Blend::mix;
    o.mask = &mask;
    raster::drawImage(over, image, {}, o, rows);
}

void blackened(Mask& mask, double amount) {
    const float a = float(clampUnit(amount));
    const IRect& b = mask.bounds();
    for (int y = b.y; y < b.bottom(); ++y) {
        float* row = mask.row(y);
        for (int x = 0; x < b.width; ++x) row[x] *= a;
    }
}

}  // namespace FrameRenderer

}  // namespace cvl
