#include "render/Raster.h"

#include "render/Resample.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cvl::raster {

namespace {

constexpr double kCoordLimit = 1 << 28;  // far beyond any buffer (16384) yet safe to turn into int

bool finite(double v) { return std::isfinite(v); }
bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// NaN (from geometry at absurd magnitudes) counts as no coverage.
float clamp01(float v) { return v > 0.f ? (v < 1.f ? v : 1.f) : 0.f; }

// Rounds a 0...255 float to a byte.
inline std::uint8_t toByte(float v) {
    v = v < 0.f ? 0.f : (v > 255.f ? 255.f : v);
    return static_cast<std::uint8_t>(v + 0.5f);
}

// One pixel's four channels (B, G, R, A as in memory) as one SIMD register: every pixel operation
// below is a handful of vector instructions instead of four scalar chains, whatever the
// compiler's auto-vectoriser decides at the build's optimisation level.
typedef float V4 __attribute__((vector_size(16)));
typedef std::int32_t V4i __attribute__((vector_size(16)));
typedef std::uint8_t V4b __attribute__((vector_size(4)));

inline V4 splat(float v) { return V4{v, v, v, v}; }

#if defined(__SSE2__)
// Compilers turn the portable conversions below into one lane at a time; SSE2's unpacks and
// saturating packs do them in a few instructions, and the packs clamp to 0...255 for free.
inline V4 loadPixel(const std::uint8_t* p) {
    std::int32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
    return V4(_mm_cvtepi32_ps(wide));
}

inline void storePixel(std::uint8_t* p, V4 v) {
    const __m128 rounded = _mm_add_ps(_mm_min_ps(__m128(v), _mm_set1_ps(255.f)), _mm_set1_ps(0.5f));
    __m128i i = _mm_cvttps_epi32(rounded);  // negative and NaN end below 0 and saturate to 0
    i = _mm_packs_epi32(i, i);
    i = _mm_packus_epi16(i, i);
    const std::int32_t word = _mm_cvtsi128_si32(i);
    std::memcpy(p, &word, 4);
}
#else
inline V4 loadPixel(const std::uint8_t* p) {
    V4b b;
    std::memcpy(&b, p, 4);
    return __builtin_convertvector(b, V4);
}

inline void storePixel(std::uint8_t* p, V4 v) {
    const V4 zero = splat(0.f);
    const V4 top = splat(255.f);
    v = v < zero ? zero : v;
    v = v > top ? top : v;
    const V4b b = __builtin_convertvector(__builtin_convertvector(v + 0.5f, V4i), V4b);
    std::memcpy(p, &b, 4);
}
#endif

// The rows of `area` that lie inside `rows`.
void rowSpan(const IRect& area, Rows rows, int& y0, int& y1) {
    y0 = std::max(area.y, rows.begin);
    y1 = std::min(area.bottom(), rows.end);
}

// Adds coverage as a union.
inline float unite(float m, float c) { return m + c * (1.f - m); }

// Pixel rectangle of the mask that a shape with these bounds can touch, limited to `rows`.
IRect shapeArea(const Mask& mask, double x0, double y0, double x1, double y1, Rows rows) {
    IRect area = intersect(mask.bounds(), enclosing(Rect{x0, y0, x1 - x0, y1 - y0}));
    int r0 = 0;
    int r1 = 0;
    rowSpan(area, rows, r0, r1);
    if (r1 <= r0) return {};
    return {area.x, r0, area.width, r1 - r0};
}

}  // namespace

// ---- Basic types --------------------------------------------------------------------------------

IRect intersect(const IRect& a, const IRect& b) {
    const long x0 = std::max<long>(a.x, b.x);
    const long y0 = std::max<long>(a.y, b.y);
    const long x1 = std::min<long>(long(a.x) + a.width, long(b.x) + b.width);
    const long y1 = std::min<long>(long(a.y) + a.height, long(b.y) + b.height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

IRect enclosing(const Rect& r) {
    if (!finite(r.x) || !finite(r.y) || !finite(r.width) || !finite(r.height) || r.isEmpty()) return {};
    const double x0 = std::clamp(std::floor(r.x), -kCoordLimit, kCoordLimit);
    const double y0 = std::clamp(std::floor(r.y), -kCoordLimit, kCoordLimit);
    const double x1 = std::clamp(std::ceil(r.right()), -kCoordLimit, kCoordLimit);
    const double y1 = std::clamp(std::ceil(r.bottom()), -kCoordLimit, kCoordLimit);
    if (x1 <= x0 || y1 <= y0) return {};
    return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

IRect boundsOf(const PixelBuffer& buffer) { return {0, 0, buffer.width(), buffer.height()}; }

Color Color::fromStraight(double r, double g, double b, double a) {
    auto c = [](double v) { return std::isnan(v) ? 0.f : float(std::clamp(v, 0.0, 1.0)); };
    const float alpha = c(a);
    return {c(r) * alpha, c(g) * alpha, c(b) * alpha, alpha};
}

std::uint32_t Color::pixel() const {
    const float alpha = clamp01(a);
    // Premultiplied components never exceed alpha.
    auto byte = [&](float v) { return std::uint32_t(toByte(std::min(clamp01(v), alpha) * 255.f)); };
    return byte(alpha) << 24 | byte(r) << 16 | byte(g) << 8 | byte(b);
}

Mask::Mask(const IRect& bounds) {
    if (bounds.isEmpty()) return;
    bounds_ = bounds;
    stride_ = (std::ptrdiff_t(bounds.width) + 15) / 16 * 16;
    data_.assign(std::size_t(stride_) * std::size_t(bounds.height), 0.f);
}

float Mask::at(int x, int y) const {
    if (x < bounds_.x || y < bounds_.y || x >= bounds_.right() || y >= bounds_.bottom()) return 0.f;
    return row(y)[x - bounds_.x];
}

void Mask::clear() { std::fill(data_.begin(), data_.end(), 0.f); }

// ---- Polygon fill: signed area accumulation ---------------------------------------------------
// Each edge deposits, per pixel row it crosses, the signed area it sweeps into an accumulation
// row; a running sum along the row then gives the winding-weighted area of each pixel. For the
// nonzero rule the magnitude is clamped to 1, which is exact wherever edges do not cross inside
// one pixel.

namespace {

class Accumulator {
public:
    Accumulator(int width, int height)
        : width_(width), height_(height), stride_(std::size_t(width) + 2), cells_(stride_ * std::size_t(height), 0.f) {}

    // An edge in accumulator coordinates (x in 0...width, y anything).
    void addEdge(double x0, double y0, double x1, double y1) {
        if (y0 == y1) return;
        // Parts left or right of the accumulator become vertical edges on its border, which
        // keeps the winding of every pixel inside.
        double cuts[2];
        int n = 0;
        for (double border : {0.0, double(width_)}) {
            if ((x0 < border) != (x1 < border) && x0 != x1) {
                const double t = (border - x0) / (x1 - x0);
                if (t > 0 && t < 1) cuts[n++] = t;
            }
        }
        if (n == 2 && cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);
        double ta = 0;
        for (int i = 0; i <= n; ++i) {
            const double tb = i < n ? cuts[i] : 1.0;
            const double ya = y0 + (y1 - y0) * ta;
            const double yb = y0 + (y1 - y0) * tb;
            const double xa = x0 + (x1 - x0) * ta;
            const double xb = x0 + (x1 - x0) * tb;
            const double mid = 0.5 * (xa + xb);
            if (mid <= 0) {
                line(0, ya, 0, yb);
            } else if (mid >= width_) {
                line(width_, ya, width_, yb);
            } else {
                line(std::clamp(xa, 0.0, double(width_)), ya, std::clamp(xb, 0.0, double(width_)), yb);
            }
            ta = tb;
        }
    }

    // Coverage of row y, pixel x (0...width).
    template <class F>
    void forEachRow(F&& f) const {
        std::vector<float> coverage(static_cast<std::size_t>(width_));
        for (int y = 0; y < height_; ++y) {
            const float* cell = cells_.data() + std::size_t(y) * stride_;
            float sum = 0.f;
            for (int x = 0; x < width_; ++x) {
                sum += cell[x];
                coverage[std::size_t(x)] = std::min(1.f, std::fabs(sum));
            }
            f(y, coverage.data());
        }
    }

private:
    // x0, x1 within 0...width.
    void line(double px0, double py0, double px1, double py1) {
        if (py0 == py1) return;
        float dir = 1.f;
        if (py0 > py1) {
            std::swap(px0, px1);
            std::swap(py0, py1);
            dir = -1.f;
        }
        const double top = std::max(py0, 0.0);
        const double bottom = std::min(py1, double(height_));
        // An edge this short sweeps no visible area, and skipping it keeps the slope finite.
        if (bottom - top < 1e-9) return;
        const double dxdy = (px1 - px0) / (py1 - py0);
        double x = std::clamp(px0 + (top - py0) * dxdy, 0.0, double(width_));
        const int yFirst = int(std::floor(top));
        const int yEnd = int(std::ceil(bottom));
        for (int y = yFirst; y < yEnd; ++y) {
            float* cell = cells_.data() + std::size_t(y) * stride_;
            const double dy = std::min(double(y + 1), bottom) - std::max(double(y), top);
            const double xnext = std::clamp(x + dxdy * dy, 0.0, double(width_));
            const float d = float(dy) * dir;
            const double xl = std::min(x, xnext);
            const double xr = std::max(x, xnext);
            const double xlFloor = std::floor(xl);
            const int il = int(xlFloor);
            const int ir = int(std::ceil(xr));
            if (ir <= il + 1) {
                // Within one pixel column: the area right of the edge's mean x goes to this pixel,
                // the rest carries on to the next.
                const float xm = float(0.5 * (x + xnext) - xlFloor);
                cell[il] += d - d * xm;
                cell[il + 1] += d * xm;
            } else {
                const float s = float(1.0 / (xr - xl));
                const float xlf = float(xl - xlFloor);
                const float a0 = 0.5f * s * (1.f - xlf) * (1.f - xlf);
                const float xrf = float(xr - std::ceil(xr) + 1.0);
                const float am = 0.5f * s * xrf * xrf;
                cell[il] += d * a0;
                if (ir == il + 2) {
                    cell[il + 1] += d * (1.f - a0 - am);
                } else {
                    const float a1 = s * (1.5f - xlf);
                    cell[il + 1] += d * (a1 - a0);
                    for (int i = il + 2; i < ir - 1; ++i) cell[i] += d * s;
                    const float a2 = a1 + float(ir - il - 3) * s;
                    cell[ir - 1] += d * (1.f - a2 - am);
                }
                cell[ir] += d * am;
            }
            x = xnext;
        }
    }

    int width_;
    int height_;
    std::size_t stride_;
    std::vector<float> cells_;
};

// Outlines with coordinates beyond this are rejected: differences of such values overflow, and
// no real outline is that large.
constexpr double kOutlineLimit = 1e15;

bool allSane(std::span<const Point> points) {
    return std::all_of(points.begin(), points.end(), [](Point p) {
        return finite(p) && std::fabs(p.x) <= kOutlineLimit && std::fabs(p.y) <= kOutlineLimit;
    });
}

// The smallest and largest coordinates of a non-empty list: {x0, y0, x1, y1}.
std::array<double, 4> extent(std::span<const Point> points) {
    std::array<double, 4> e{points[0].x, points[0].y, points[0].x, points[0].y};
    for (Point p : points) {
        e[0] = std::min(e[0], p.x);
        e[1] = std::min(e[1], p.y);
        e[2] = std::max(e[2], p.x);
        e[3] = std::max(e[3], p.y);
    }
    return e;
}

}  // namespace

void fillPolygon(Mask& mask, std::span<const Point> points, Rows rows) {
    if (mask.empty() || points.size() < 3 || !allSane(points)) return;
    const auto [x0, y0, x1, y1] = extent(points);
    // Parts of edges outside the area become vertical edges on its border, so winding is kept.
    const IRect area = shapeArea(mask, x0, y0, x1, y1, rows);
    if (area.isEmpty()) return;
    Accumulator acc(area.width, area.height);
    const std::size_t n = points.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = points[i];
        const Point b = points[(i + 1) % n];
        acc.addEdge(a.x - area.x, a.y - area.y, b.x - area.x, b.y - area.y);
    }
    acc.forEachRow([&](int y, const float* coverage) {
        float* m = mask.row(area.y + y) + (area.x - mask.bounds().x);
        for (int x = 0; x < area.width; ++x) m[x] = unite(m[x], coverage[x]);
    });
}

// ---- Distance-based shapes --------------------------------------------------------------------
// Coverage is 0.5 minus the signed distance from the pixel centre to the outline, clamped to
// 0...1: exact for straight edges and within a few percent along curves.

void strokePolyline(Mask& mask, std::span<const Point> points, bool closed, double width, Rows rows) {
    if (mask.empty() || points.empty() || !allSane(points) || !finite(width) || width <= 0) return;
    const double half = width / 2;
    const auto [x0, y0, x1, y1] = extent(points);
    const IRect area = shapeArea(mask, x0 - half - 1, y0 - half - 1, x1 + half + 1, y1 + half + 1, rows);
    if (area.isEmpty()) return;

    struct Segment {
        double ax, ay, dx, dy, invLen2;
    };
    std::vector<Segment> segments;
    const std::size_t n = points.size();
    const std::size_t count = (closed && n > 2) ? n : (n > 1 ? n - 1 : 1);
    for (std::size_t i = 0; i < count; ++i) {
        const Point a = points[i];
        const Point b = n > 1 ? points[(i + 1) % n] : a;
        const double dx = b.x - a.x;
        const double dy = b.y - a.y;
        const double len2 = dx * dx + dy * dy;
        segments.push_back({a.x, a.y, dx, dy, len2 > 0 ? 1.0 / len2 : 0.0});
    }
    for (int y = area.y; y < area.bottom(); ++y) {
        float* m = mask.row(y) + (area.x - mask.bounds().x);
        const double py = y + 0.5;
        for (int x = 0; x < area.width; ++x) {
            const double px = area.x + x + 0.5;
            double best = std::numeric_limits<double>::infinity();
            for (const Segment& s : segments) {
                const double qx = px - s.ax;
                const double qy = py - s.ay;
                const double t = std::clamp((qx * s.dx + qy * s.dy) * s.invLen2, 0.0, 1.0);
                const double ex = qx - t * s.dx;
                const double ey = qy - t * s.dy;
                best = std::min(best, ex * ex + ey * ey);
            }
            const float c = clamp01(float(half + 0.5 - std::sqrt(best)));
            m[x] = unite(m[x], c);
        }
    }
}

void fillRoundedRect(Mask& mask, const Rect& rect, double radius, Rows rows) {
    if (mask.empty() || rect.isEmpty() || !finite(rect.x) || !finite(rect.y) || !finite(rect.width) ||
        !finite(rect.height))
        return;
    const double r = std::clamp(finite(radius) ? radius : 0.0, 0.0, std::min(rect.width, rect.height) / 2);
    const IRect area = shapeArea(mask, rect.x - 1, rect.y - 1, rect.right() + 1, rect.bottom() + 1, rows);
    if (area.isEmpty()) return;
    const float cx = float(rect.x + rect.width / 2);
    const float cy = float(rect.y + rect.height / 2);
    const float innerX = float(rect.width / 2 - r);
    const float innerY = float(rect.height / 2 - r);
    const float rf = float(r);
    const float x0 = float(area.x) + 0.5f - cx;
    for (int y = area.y; y < area.bottom(); ++y) {
        float* m = mask.row(y) + (area.x - mask.bounds().x);
        const float qy = std::fabs(float(y) + 0.5f - cy) - innerY;
        if (qy <= 0.f) {
            // Between the corners the distance is to the nearest straight side, and the pixels
            // wholly inside the left and right sides are simply covered.
            auto edge = [&](int from, int to) {
                for (int x = from; x < to; ++x) {
                    const float qx = std::fabs(x0 + float(x)) - innerX;
                    const float d = std::max(qx, qy) - rf;
                    m[x] = unite(m[x], clamp01(0.5f - d));
                }
            };
            if (qy <= rf - 0.5f) {
                const int inFrom = int(std::clamp(std::ceil(rect.x) - area.x, 0.0, double(area.width)));
                const int inTo = int(std::clamp(std::floor(rect.right()) - area.x, double(inFrom), double(area.width)));
                edge(0, inFrom);
                std::fill(m + inFrom, m + inTo, 1.f);
                edge(inTo, area.width);
            } else {
                edge(0, area.width);
            }
        } else {
            const float qy2 = qy * qy;
            for (int x = 0; x < area.width; ++x) {
                const float qx = std::max(std::fabs(x0 + float(x)) - innerX, 0.f);
                const float d = std::sqrt(qx * qx + qy2) - rf;
                m[x] = unite(m[x], clamp01(0.5f - d));
            }
        }
    }
}

namespace {

// Shared loop of the round shapes: coverage as a function of the distance from the centre.
template <class F>
void radial(Mask& mask, Point c, double reach, Rows rows, F&& coverageAt) {
    const IRect area = shapeArea(mask, c.x - reach - 1, c.y - reach - 1, c.x + reach + 1, c.y + reach + 1, rows);
    if (area.isEmpty()) return;
    const float x0 = float(area.x + 0.5 - c.x);
    for (int y = area.y; y < area.bottom(); ++y) {
        float* m = mask.row(y) + (area.x - mask.bounds().x);
        const float dy = float(y + 0.5 - c.y);
        const float dy2 = dy * dy;
        for (int x = 0; x < area.width; ++x) {
            const float dx = x0 + float(x);
            m[x] = unite(m[x], coverageAt(std::sqrt(dx * dx + dy2)));
        }
    }
}

}  // namespace

void fillDisc(Mask& mask, Point centre, double radius, Rows rows) {
    if (mask.empty() || !finite(centre) || !finite(radius) || radius <= 0) return;
    const float r = float(radius);
    radial(mask, centre, radius, rows, [r](float d) { return clamp01(r + 0.5f - d); });
}

void strokeCircle(Mask& mask, Point centre, double radius, double width, Rows rows) {
    if (mask.empty() || !finite(centre) || !finite(radius) || !finite(width) || radius < 0 || width <= 0) return;
    const float r = float(radius);
    const float half = float(width / 2);
    radial(mask, centre, radius + width / 2, rows,
           [r, half](float d) { return clamp01(half + 0.5f - std::fabs(d - r)); });
}

void fillSoftDisc(Mask& mask, Point centre, double solidRadius, double radius, Rows rows) {
    if (mask.empty() || !finite(centre) || !finite(radius) || !finite(solidRadius) || radius <= 0) return;
    const double solid = std::max(solidRadius, 0.0);
    if (radius - solid < 1e-3) {
        fillDisc(mask, centre, radius, rows);
        return;
    }
    const float inner = float(solid);
    const float outer = float(radius);
    const float inv = 1.f / (outer - inner);
    radial(mask, centre, radius, rows, [=](float d) { return clamp01((outer - d) * inv); });
}

// ---- Blur -------------------------------------------------------------------------------------
// In place, with only a few rows of scratch memory: a frame-sized shadow is blurred every frame,
// and frame-sized temporaries would cost more in allocation and page faults than the blur itself.

namespace {

// Three box widths whose repeated application approximates a Gaussian of this sigma.
std::array<int, 3> boxesFor(double sigma) {
    const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    const int upper = lower + 2;
    const double mIdeal = (12 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9) / (-4.0 * lower - 4);
    const long m = std::lround(mIdeal);
    return {0 < m ? lower : upper, 1 < m ? lower : upper, 2 < m ? lower : upper};
}

constexpr double kDirectSigmaLimit = 2.0;

std::vector<float> gaussianKernel(double sigma) {
    const int radius = int(std::ceil(3 * sigma));
    std::vector<float> k(std::size_t(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) {
        const double v = std::exp(-0.5 * i * i / (sigma * sigma));
        k[std::size_t(i + radius)] = float(v);
        sum += v;
    }
    for (float& v : k) v = float(v / sum);
    return k;
}

inline V4 load4(const float* p) {
    V4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// Copies of up to four rows with `pad` zeros on either side, so the filters below read past the
// ends without tests.
class PaddedRows {
public:
    PaddedRows(int width, int pad)
        : width_(width), pad_(pad), stride_(std::size_t(width) + 2 * std::size_t(pad)), data_(4 * stride_, 0.f) {}
    const float* load(int lane, const float* row) {
        float* p = data_.data() + std::size_t(lane) * stride_ + std::size_t(pad_);
        std::memcpy(p, row, sizeof(float) * std::size_t(width_));
        return p;
    }

private:
    int width_;
    int pad_;
    std::size_t stride_;
    std::vector<float> data_;
};

// A running sum along each row is one long chain of dependent additions; four rows side by side
// in one vector make it a quarter as long.
void boxRows(Mask& m, int boxWidth) {
    const int r = boxWidth / 2;
    if (r == 0) return;
    const float inv = 1.f / float(boxWidth);
    const IRect b = m.bounds();
    PaddedRows scratch(b.width, r + 1);
    for (int y = b.y; y < b.bottom(); y += 4) {
        const int lanes = std::min(4, b.bottom() - y);
        // Missing lanes repeat the last row; their results are simply written twice.
        const int rows[4] = {y, y + std::min(1, lanes - 1), y + std::min(2, lanes - 1), y + std::min(3, lanes - 1)};
        const float* s0 = scratch.load(0, m.row(rows[0]));
        const float* s1 = scratch.load(1, m.row(rows[1]));
        const float* s2 = scratch.load(2, m.row(rows[2]));
        const float* s3 = scratch.load(3, m.row(rows[3]));
        float* d0 = m.row(rows[0]);
        float* d1 = m.row(rows[1]);
        float* d2 = m.row(rows[2]);
        float* d3 = m.row(rows[3]);
        V4 sum = splat(0.f);
        for (int i = -r; i < r; ++i) sum += V4{s0[i], s1[i], s2[i], s3[i]};
        for (int x = 0; x < b.width; ++x) {
            sum += V4{s0[x + r], s1[x + r], s2[x + r], s3[x + r]};
            const V4 out = sum * inv;
            d0[x] = out[0];
            d1[x] = out[1];
            d2[x] = out[2];
            d3[x] = out[3];
            sum -= V4{s0[x - r], s1[x - r], s2[x - r], s3[x - r]};
        }
    }
}

void kernelRows(Mask& m, const std::vector<float>& kernel) {
    const int r = int(kernel.size() / 2);
    const IRect b = m.bounds();
    PaddedRows scratch(b.width, r + 1);
    for (int y = b.y; y < b.bottom(); ++y) {
        const float* s = scratch.load(0, m.row(y));
        float* d = m.row(y);
        for (int x = 0; x < b.width; ++x) {
            float acc = 0.f;
            for (int i = -r; i <= r; ++i) acc += kernel[std::size_t(i + r)] * s[x + i];
            d[x] = acc;
        }
    }
}

// Vertical filters run over whole rows four columns at a time. Rows above the one being written
// have been overwritten already, so their inputs are kept in a small ring.
class RowHistory {
public:
    RowHistory(int rows, int columns)
        : rows_(rows), columns_(std::size_t(columns)), data_(std::size_t(rows) * columns_) {}
    float* at(int y) { return data_.data() + std::size_t(((y % rows_) + rows_) % rows_) * columns_; }

private:
    int rows_;
    std::size_t columns_;
    std::vector<float> data_;
};

// Columns rounded up to whole groups of four; the mask's row stride always has room for them
// and the extra columns hold zeros that stay zero.
int paddedColumns(const Mask& m) { return (m.bounds().width + 3) / 4 * 4; }

void boxColumns(Mask& m, int boxWidth) {
    const int r = boxWidth / 2;
    if (r == 0) return;
    const IRect b = m.bounds();
    const int w = paddedColumns(m);
    const float inv = 1.f / float(boxWidth);
    std::vector<float> sum(std::size_t(w), 0.f);
    // Rows further back than the mask's height are never read again.
    RowHistory history(std::min(r, b.height) + 1, w);
    for (int y = b.y; y < std::min(b.y + r, b.bottom()); ++y) {
        const float* s = m.row(y);
        for (int x = 0; x < w; x += 4) store4(&sum[std::size_t(x)], load4(&sum[std::size_t(x)]) + load4(s + x));
    }
    for (int y = b.y; y < b.bottom(); ++y) {
        float* row = m.row(y);
        float* saved = history.at(y);
        const float* add = y + r < b.bottom() ? m.row(y + r) : nullptr;
        const float* sub = y - r >= b.y ? history.at(y - r) : nullptr;
        for (int x = 0; x < w; x += 4) {
            V4 s = load4(&sum[std::size_t(x)]);
            if (add != nullptr) s += load4(add + x);
            const V4 in = load4(row + x);
            store4(saved + x, in);
            store4(row + x, s * inv);
            if (sub != nullptr) s -= load4(sub + x);
            store4(&sum[std::size_t(x)], s);
        }
    }
}

void kernelColumns(Mask& m, const std::vector<float>& kernel) {
    const int r = int(kernel.size() / 2);
    const IRect b = m.bounds();
    const int w = paddedColumns(m);
    RowHistory history(std::min(r, b.height) + 1, w);
    std::vector<float> acc(static_cast<std::size_t>(w));
    for (int y = b.y; y < b.bottom(); ++y) {
        std::fill(acc.begin(), acc.end(), 0.f);
        for (int i = -r; i <= r; ++i) {
            const int sy = y + i;
            if (sy < b.y || sy >= b.bottom()) continue;
            const float* s = i < 0 ? history.at(sy) : m.row(sy);
            const float k = kernel[std::size_t(i + r)];
            for (int x = 0; x < w; x += 4) store4(&acc[std::size_t(x)], load4(&acc[std::size_t(x)]) + load4(s + x) * k);
        }
        float* row = m.row(y);
        std::memcpy(history.at(y), row, sizeof(float) * std::size_t(w));
        std::memcpy(row, acc.data(), sizeof(float) * std::size_t(w));
    }
}

}  // namespace

int blurReach(double sigma) {
    if (!finite(sigma) || sigma <= 0) return 0;
    if (sigma < kDirectSigmaLimit) return int(std::ceil(3 * sigma));
    int reach = 0;
    for (int w : boxesFor(sigma)) reach += w / 2;
    return reach;
}

void gaussianBlur(Mask& mask, double sigma) {
    if (mask.empty() || !finite(sigma) || sigma <= 0) return;
    sigma = std::min(sigma, 4096.0);
    if (sigma < kDirectSigmaLimit) {
        const auto k = gaussianKernel(sigma);
        kernelRows(mask, k);
        kernelColumns(mask, k);
    } else {
        for (int w : boxesFor(sigma)) boxRows(mask, w);
        for (int w : boxesFor(sigma)) boxColumns(mask, w);
    }
    // Running sums leave rounding dust where the blur never reached; coverage that small is
    // invisible, and flushing it keeps "outside the shadow" exactly transparent.
    const IRect b = mask.bounds();
    for (int y = b.y; y < b.bottom(); ++y) {
        float* m = mask.row(y);
        for (int x = 0; x < b.width; ++x) m[x] = m[x] < 1e-6f ? 0.f : std::min(m[x], 1.f);
    }
}

// ---- Painting ---------------------------------------------------------------------------------

void fill(PixelBuffer& dst, Color color, const IRect& area, Rows rows) {
    const IRect a = intersect(area, boundsOf(dst));
    int y0 = 0, y1 = 0;
    rowSpan(a, rows, y0, y1);
    const std::uint32_t px = color.pixel();
    for (int y = y0; y < y1; ++y) std::fill_n(dst.pixels(y) + a.x, a.width, px);
}

void fillLinearGradient(PixelBuffer& dst, Point p0, Color c0, Point p1, Color c1, const IRect& area, Rows rows) {
    const double dx = p1.x - p0.x;
    const double dy = p1.y - p0.y;
    const double len2 = dx * dx + dy * dy;
    if (!finite(p0) || !finite(p1) || !(len2 > 0) || !finite(len2)) {
        fill(dst, c0, area, rows);
        return;
    }
    const IRect a = intersect(area, boundsOf(dst));
    int y0 = 0, y1 = 0;
    rowSpan(a, rows, y0, y1);
    const float step = float(dx / len2);
    const V4 s0 = V4{c0.b, c0.g, c0.r, c0.a} * 255.f;
    const V4 delta = V4{c1.b - c0.b, c1.g - c0.g, c1.r - c0.r, c1.a - c0.a} * 255.f;
    for (int y = y0; y < y1; ++y) {
        const float t0 = float(((a.x + 0.5 - p0.x) * dx + (y + 0.5 - p0.y) * dy) / len2);
        std::uint8_t* d = dst.row(y) + std::size_t(a.x) * 4;
        for (int x = 0; x < a.width; ++x) {
            const float t = clamp01(t0 + step * float(x));
            storePixel(d + 4 * x, s0 + delta * t);
        }
    }
}

void fillMask(PixelBuffer& dst, const Mask& mask, Color color, float opacity, Rows rows, int dstTop) {
    if (mask.empty() || !(opacity > 0)) return;
    opacity = std::min(opacity, 1.f);
    const IRect a = intersect(mask.bounds(), IRect{0, dstTop, dst.width(), dst.height()});
    int y0 = 0, y1 = 0;
    rowSpan(a, rows, y0, y1);
    const V4 src = V4{color.b, color.g, color.r, color.a} * (255.f * opacity);
    const float keep = color.a * opacity;
    for (int y = y0; y < y1; ++y) {
        const float* m = mask.row(y) + (a.x - mask.bounds().x);
        std::uint8_t* d = dst.row(y - dstTop) + std::size_t(a.x) * 4;
        for (int x = 0; x < a.width; ++x) {
            const float k = m[x];
            if (k == 0.f) continue;  // most of a shape's bounding box
            storePixel(d + 4 * x, src * k + loadPixel(d + 4 * x) * (1.f - keep * k));
        }
    }
}

Placement Placement::mapping(const Rect& from, const Rect& to) {
    Placement p;
    p.scaleX = to.width / from.width;
    p.scaleY = to.height / from.height;
    p.offsetX = to.x - from.x * p.scaleX;
    p.offsetY = to.y - from.y * p.scaleY;
    return p;
}

void drawImage(PixelBuffer& dst, const PixelBuffer& src, const Placement& placement, const DrawOptions& options,
               Rows rows) {
    const Placement& p = placement;
    if (!finite(p.scaleX) || !finite(p.scaleY) || !finite(p.offsetX) || !finite(p.offsetY) || p.scaleX == 0 ||
        p.scaleY == 0)
        return;
    const float opacity = std::isnan(options.opacity) ? 0.f : std::min(options.opacity, 1.f);
    if (!(opacity > 0)) return;
    IRect source = boundsOf(src);
    if (!options.sourceArea.isEmpty()) source = intersect(source, options.sourceArea);
    if (source.isEmpty()) return;

    IRect region = intersect(boundsOf(dst), options.clip);
    if (options.mask != nullptr) region = intersect(region, options.mask->bounds());
    if (options.edge == Edge::transparent) {
        // Half a source pixel of fade beyond the edges, then a pixel of slack.
        const Point a = p.apply({source.x - 0.5, source.y - 0.5});
        const Point b = p.apply({source.right() + 0.5, source.bottom() + 0.5});
        const Rect placed{std::min(a.x, b.x) - 1, std::min(a.y, b.y) - 1, std::fabs(b.x - a.x) + 2,
                          std::fabs(b.y - a.y) + 2};
        region = intersect(region, enclosing(placed));
    }
    int y0 = 0, y1 = 0;
    rowSpan(region, rows, y0, y1);
    if (y1 <= y0 || region.isEmpty()) return;
    const int width = region.width;

    // The one resampler samples the picture a few rows at a time; here they are only composited.
    const Resampler sampler(src, p, {region.x, y0, width, y1 - y0}, source, options.edge);
    if (sampler.area().isEmpty()) return;
    constexpr int kChunk = 16;
    thread_local std::shared_ptr<PixelBuffer> chunk;
    if (!chunk || chunk->width() < width) chunk = PixelBuffer::make(width, kChunk);

    const Mask* mask = options.mask;
    const bool over = options.blend == Blend::over;
    for (int cy = y0; cy < y1; cy += kChunk) {
        const int cy1 = std::min(y1, cy + kChunk);
        sampler.fill(*chunk, cy, cy1);
        for (int y = cy; y < cy1; ++y) {
            // Rows no source pixel reaches (outside a transparent edge) leave the target alone.
            if (!sampler.reaches(y)) continue;
            const std::uint8_t* s = chunk->row(y - cy);
            std::uint8_t* d = dst.row(y) + std::size_t(region.x) * 4;
            const float* m = mask != nullptr ? mask->row(y) + (region.x - mask->bounds().x) : nullptr;
            for (int x = 0; x < width; ++x) {
                const float k = (m != nullptr ? m[x] : 1.f) * opacity;
                if (k == 0.f) continue;
                if (k == 1.f && (!over || s[4 * x + 3] == 255)) {
                    std::memcpy(d + 4 * x, s + 4 * x, 4);
                    continue;
                }
                const V4 v = loadPixel(s + 4 * x);
                const float rest = over ? 1.f - v[3] * k * (1.f / 255.f) : 1.f - k;
                storePixel(d + 4 * x, v * k + loadPixel(d + 4 * x) * rest);
            }
        }
    }
}

}  // namespace cvl::raster
