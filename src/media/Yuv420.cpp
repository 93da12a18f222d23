#include "media/Yuv420.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace cvl {

namespace {

// Fixed point with 8 fraction bits, so that every step fits 16 bits and the loops work on eight
// or more samples per instruction: a channel times a coefficient is below 2^15, and each sum
// below 2^16 once offset (the colour differences wrap below zero on the way and come back).
// Coefficients are within half a unit of BT.709's, each result within a code value of it.
constexpr int kBits = 8;
constexpr double kScale = 1 << kBits;
constexpr int fixed(double v) { return int(v * kScale + (v < 0 ? -0.5 : 0.5)); }

// BT.709: Y' = Kr R' + Kg G' + Kb B', scaled to 16...235 and the colour differences to 16...240.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kYRange = 219.0 / 255.0;
constexpr double kCRange = 224.0 / 255.0;

// Each row of the matrix sums exactly to its whole (green takes the rounding), so that white is
// 235 and every grey has no colour; pure blue and red keep their chroma at 240.
constexpr int kYR = fixed(kKr * kYRange);
constexpr int kYB = fixed(kKb * kYRange);
constexpr int kYG = fixed(kYRange) - kYR - kYB;
constexpr int kUR = fixed(-kKr / (2 * (1 - kKb)) * kCRange);
constexpr int kUB = fixed(0.5 * kCRange);
constexpr int kUG = -kUR - kUB;
constexpr int kVR = fixed(0.5 * kCRange);
constexpr int kVB = fixed(-kKb / (2 * (1 - kKr)) * kCRange);
constexpr int kVG = -kVR - kVB;

constexpr int kYOffset = (16 << kBits) + (1 << (kBits - 1));
constexpr int kCOffset = (128 << kBits) + (1 << (kBits - 1));
static_assert(255 * (kYR + kYG + kYB) + kYOffset < (1 << 16));
static_assert(255 * std::max(kUB, kVR) + kCOffset < (1 << 16) && kCOffset - 255 * std::max(kUB, kVR) > 0);

// Pixels per step: whole steps keep the loops free of remainders, so they vectorise at any
// optimisation level. Rows of a PixelBuffer are padded to 64 bytes, 16 BGRA pixels and 64 luma
// samples, so a step past the last pixel stays inside the row (it writes padding only).
constexpr int kStep = 16;

using u16 = std::uint16_t;
// a * c in 16 bits (wrapping, as the sums may on their way).
inline u16 times(u16 a, int c) { return u16(a * u16(c)); }

// A pixel as two 16-bit words, as the row is read in steps: G << 8 | B, then A << 8 | R. Reading
// words rather than whole pixels leaves the channels two to a word, which the loops separate
// with a mask or a shift instead of repacking 32-bit lanes.
inline u16 blue(u16 lo) { return lo & 0xffu; }
inline u16 green(u16 lo) { return lo >> 8; }
inline u16 red(u16 hi) { return hi & 0xffu; }

inline std::uint8_t luma(u16 r, u16 g, u16 b) {
    return std::uint8_t(u16(times(r, kYR) + times(g, kYG) + times(b, kYB) + kYOffset) >> kBits);
}
// From the mean of a 2 x 2 block.
inline std::uint8_t cb(u16 r, u16 g, u16 b) {
    return std::uint8_t(u16(times(r, kUR) + times(g, kUG) + times(b, kUB) + kCOffset) >> kBits);
}
inline std::uint8_t cr(u16 r, u16 g, u16 b) {
    return std::uint8_t(u16(times(r, kVR) + times(g, kVG) + times(b, kVB) + kCOffset) >> kBits);
}

// Two rows of pixels into two rows of luma and one of each chroma, `steps` steps from the left.
void convertPair(const std::uint32_t* __restrict a, const std::uint32_t* __restrict b, std::uint8_t* __restrict ya,
                 std::uint8_t* __restrict yb, std::uint8_t* __restrict u, std::uint8_t* __restrict v, int steps) {
    for (int s = 0; s < steps; ++s) {
        u16 wa[2 * kStep], wb[2 * kStep];
        std::memcpy(wa, a + s * kStep, sizeof wa);
        std::memcpy(wb, b + s * kStep, sizeof wb);
        std::uint8_t* da = ya + s * kStep;
        std::uint8_t* db = yb + s * kStep;
        for (int k = 0; k < kStep; ++k)
            da[k] = luma(red(wa[2 * k + 1]), green(wa[2 * k]), blue(wa[2 * k]));
        for (int k = 0; k < kStep; ++k)
            db[k] = luma(red(wb[2 * k + 1]), green(wb[2 * k]), blue(wb[2 * k]));
        std::uint8_t* du = u + s * (kStep / 2);
        std::uint8_t* dv = v + s * (kStep / 2);
        for (int k = 0; k < kStep / 2; ++k) {
            const u16 l0 = wa[4 * k], h0 = wa[4 * k + 1], l1 = wa[4 * k + 2], h1 = wa[4 * k + 3];
            const u16 l2 = wb[4 * k], h2 = wb[4 * k + 1], l3 = wb[4 * k + 2], h3 = wb[4 * k + 3];
            const u16 r = u16(red(h0) + red(h1) + red(h2) + red(h3) + 2) >> 2;
            const u16 g = u16(green(l0) + green(l1) + green(l2) + green(l3) + 2) >> 2;
            const u16 bl = u16(blue(l0) + blue(l1) + blue(l2) + blue(l3) + 2) >> 2;
            du[k] = cb(r, g, bl);
            dv[k] = cr(r, g, bl);
        }
    }
}

// The chroma of the last column of an odd width, from its pixels alone.
void lastChroma(std::uint32_t p0, std::uint32_t p1, std::uint8_t& u, std::uint8_t& v) {
    const auto channel = [](std::uint32_t p, int shift) { return u16((p >> shift) & 0xffu); };
    const u16 r = u16(channel(p0, 16) + channel(p1, 16) + 1) >> 1;
    const u16 g = u16(channel(p0, 8) + channel(p1, 8) + 1) >> 1;
    const u16 b = u16(channel(p0, 0) + channel(p1, 0) + 1) >> 1;
    u = cb(r, g, b);
    v = cr(r, g, b);
}

// Two rows of `n` pixels (fewer than a step) the same way, through a step of scratch samples.
void convertPartialStep(const std::uint32_t* a, const std::uint32_t* b, std::uint8_t* ya, std::uint8_t* yb,
                        std::uint8_t* u, std::uint8_t* v, int n) {
    alignas(64) std::uint32_t pa[kStep] = {};
    alignas(64) std::uint32_t pb[kStep] = {};
    alignas(64) std::uint8_t la[kStep], lb[kStep], cu[kStep / 2], cv[kStep / 2];
    std::memcpy(pa, a, std::size_t(n) * 4);
    std::memcpy(pb, b, std::size_t(n) * 4);
    convertPair(pa, pb, la, lb, cu, cv, 1);
    std::memcpy(ya, la, std::size_t(n));
    if (yb != nullptr) std::memcpy(yb, lb, std::size_t(n));
    std::memcpy(u, cu, std::size_t(n + 1) / 2);
    std::memcpy(v, cv, std::size_t(n + 1) / 2);
}

}  // namespace

void bgraToYuv420(const PixelBuffer& band, int y0, int y1, PixelBuffer& to, int x0, int x1) {
    if (band.format() != PixelFormat::bgra || to.format() != PixelFormat::yuv420)
        throw std::invalid_argument("a conversion to 4:2:0 goes from BGRA to yuv420");
    if (band.width() < to.width() || band.height() < y1 - y0)
        throw std::invalid_argument("the band is smaller than the rows it converts");
    if (y0 < 0 || y0 % 2 != 0 || y1 > to.height() || y1 < y0 || (y1 % 2 != 0 && y1 != to.height()))
        throw std::invalid_argument("a 4:2:0 band starts on an even row and ends on one or at the bottom");
    const int width = to.width();
    if (x0 < 0 || x0 % 2 != 0 || x1 > width || x1 < x0 || (x1 % 2 != 0 && x1 != width))
        throw std::invalid_argument("4:2:0 columns start on an even column and end on one or at the right edge");
    if (x1 == x0) return;
    // Whole steps as far as they stay inside the columns; the rest, and an odd last column, apart.
    const int even = x1 - x1 % 2;
    const int steps = (even - x0) / kStep;
    const int tail = even - x0 - steps * kStep;
    for (int y = y0; y < y1; y += 2) {
        const bool pair = y + 1 < y1;
        const std::uint32_t* a = band.pixels(y - y0) + x0;
        const std::uint32_t* b = pair ? band.pixels(y + 1 - y0) + x0 : a;
        std::uint8_t* ya = to.plane(0) + std::ptrdiff_t(y) * to.planeStride(0) + x0;
        std::uint8_t* yb = pair ? ya + to.planeStride(0) : nullptr;
        std::uint8_t* u = to.plane(1) + std::ptrdiff_t(y / 2) * to.planeStride(1) + x0 / 2;
        std::uint8_t* v = to.plane(2) + std::ptrdiff_t(y / 2) * to.planeStride(2) + x0 / 2;
        if (pair) {
            convertPair(a, b, ya, yb, u, v, steps);
        } else {
            for (int s = 0; s < steps; ++s)
                convertPartialStep(a + s * kStep, a + s * kStep, ya + s * kStep, nullptr, u + s * (kStep / 2),
                                   v + s * (kStep / 2), kStep);
        }
        const int done = steps * kStep;
        if (tail > 0)
            convertPartialStep(a + done, b + done, ya + done, yb == nullptr ? nullptr : yb + done, u + done / 2,
                               v + done / 2, tail);
        if (x1 % 2 != 0) {
            const int last = x1 - 1 - x0;
            lastChroma(a[last], b[last], u[last / 2], v[last / 2]);
            ya[last] = luma(u16((a[last] >> 16) & 0xffu), u16((a[last] >> 8) & 0xffu), u16(a[last] & 0xffu));
            if (yb != nullptr)
                yb[last] = luma(u16((b[last] >> 16) & 0xffu), u16((b[last] >> 8) & 0xffu), u16(b[last] & 0xffu));
        }
    }
}

void bgraToYuv420(const PixelBuffer& band, int y0, int y1, PixelBuffer& to) {
    if (band.format() != PixelFormat::bgra)
        throw std::invalid_argument("a conversion to 4:2:0 goes from BGRA to yuv420");
    if (band.width() < to.width() || band.height() < y1 - y0)
        throw std::invalid_argument("the band is smaller than the rows it converts");
    bgraToYuv420(band.data(), band.stride(), y0, y1, to);
}

void bgraToYuv420(const std::uint8_t* rows, std::ptrdiff_t stride, int y0, int y1, PixelBuffer& to) {
    if (to.format() != PixelFormat::yuv420)
        throw std::invalid_argument("a conversion to 4:2:0 goes from BGRA to yuv420");
    if (y0 < 0 || y0 % 2 != 0 || y1 > to.height() || y1 < y0 || (y1 % 2 != 0 && y1 != to.height()))
        throw std::invalid_argument("a 4:2:0 band starts on an even row and ends on one or at the bottom");
    const int width = to.width();
    const int steps = (width + kStep - 1) / kStep;
    const auto pixels = [&](int y) {
        return reinterpret_cast<const std::uint32_t*>(rows + std::ptrdiff_t(y - y0) * stride);
    };
    for (int y = y0; y < y1; y += 2) {
        const bool pair = y + 1 < y1;
        const std::uint32_t* a = pixels(y);
        const std::uint32_t* b = pair ? pixels(y + 1) : a;
        std::uint8_t* ya = to.plane(0) + std::ptrdiff_t(y) * to.planeStride(0);
        std::uint8_t* u = to.plane(1) + std::ptrdiff_t(y / 2) * to.planeStride(1);
        std::uint8_t* v = to.plane(2) + std::ptrdiff_t(y / 2) * to.planeStride(2);
        if (pair) {
            convertPair(a, b, ya, ya + to.planeStride(0), u, v, steps);
        } else {
            // The bottom row of an odd height: the luma of the row that is not there goes to a
            // scratch step, a step at a time.
            alignas(64) std::uint8_t spare[kStep];
            for (int s = 0; s < steps; ++s)
                convertPair(a + s * kStep, a + s * kStep, ya + s * kStep, spare, u + s * (kStep / 2),
                            v + s * (kStep / 2), 1);
        }
        if (width % 2 != 0) lastChroma(a[width - 1], b[width - 1], u[width / 2], v[width / 2]);
    }
}

}  // namespace cvl
