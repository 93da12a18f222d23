#include "media/Yuv420.h"

#include <cstdint>
#include <stdexcept>

namespace cvl {

namespace {

// Fixed point with 15 fraction bits: every product of an 8-bit channel (or a sum of four) and a
// coefficient fits 32 bits with room to spare.
constexpr int kBits = 15;
constexpr double kScale = 1 << kBits;
constexpr std::int32_t fixed(double v) { return std::int32_t(v * kScale + (v < 0 ? -0.5 : 0.5)); }

// BT.709: Y' = Kr R' + Kg G' + Kb B', scaled to 16...235 and the colour differences to 16...240.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
constexpr double kKg = 1 - kKr - kKb;
constexpr double kYRange = 219.0 / 255.0;
constexpr double kCRange = 224.0 / 255.0;

constexpr std::int32_t kYR = fixed(kKr * kYRange);
constexpr std::int32_t kYB = fixed(kKb * kYRange);
// Each row of the matrix sums exactly to its whole: white is 235, and every grey has no colour.
constexpr std::int32_t kYG = fixed(kYRange) - kYR - kYB;
constexpr std::int32_t kUR = fixed(-kKr / (2 * (1 - kKb)) * kCRange);
constexpr std::int32_t kUB = fixed(0.5 * kCRange);
constexpr std::int32_t kUG = -kUR - kUB;
constexpr std::int32_t kVR = fixed(0.5 * kCRange);
constexpr std::int32_t kVB = fixed(-kKb / (2 * (1 - kKr)) * kCRange);
constexpr std::int32_t kVG = -kVR - kVB;

constexpr std::int32_t kYOffset = (16 << kBits) + (1 << (kBits - 1));
// Chroma comes from the sum of four pixels: two more bits to remove.
constexpr std::int32_t kCOffset = (128 << (kBits + 2)) + (1 << (kBits + 1));

// Pixels per step: whole steps keep the loops free of remainders, so they vectorise at any
// optimisation level. Rows of a PixelBuffer are padded to 64 bytes, 16 BGRA pixels and 64 luma
// samples, so a step past the last pixel stays inside the row (it writes padding only).
constexpr int kStep = 16;

inline std::int32_t blue(std::uint32_t p) { return std::int32_t(p & 0xffu); }
inline std::int32_t green(std::uint32_t p) { return std::int32_t((p >> 8) & 0xffu); }
inline std::int32_t red(std::uint32_t p) { return std::int32_t((p >> 16) & 0xffu); }

inline std::uint8_t luma(std::uint32_t p) {
    return std::uint8_t((kYR * red(p) + kYG * green(p) + kYB * blue(p) + kYOffset) >> kBits);
}

// Two rows of pixels into two rows of luma and one of each chroma, `steps` steps from the left.
void convertPair(const std::uint32_t* __restrict a, const std::uint32_t* __restrict b, std::uint8_t* __restrict ya,
                 std::uint8_t* __restrict yb, std::uint8_t* __restrict u, std::uint8_t* __restrict v, int steps) {
    for (int s = 0; s < steps; ++s) {
        const std::uint32_t* pa = a + s * kStep;
        const std::uint32_t* pb = b + s * kStep;
        std::uint8_t* da = ya + s * kStep;
        std::uint8_t* db = yb + s * kStep;
        for (int k = 0; k < kStep; ++k) da[k] = luma(pa[k]);
        for (int k = 0; k < kStep; ++k) db[k] = luma(pb[k]);
        std::uint8_t* du = u + s * (kStep / 2);
        std::uint8_t* dv = v + s * (kStep / 2);
        for (int k = 0; k < kStep / 2; ++k) {
            const std::uint32_t p0 = pa[2 * k], p1 = pa[2 * k + 1], p2 = pb[2 * k], p3 = pb[2 * k + 1];
            const std::int32_t r = red(p0) + red(p1) + red(p2) + red(p3);
            const std::int32_t g = green(p0) + green(p1) + green(p2) + green(p3);
            const std::int32_t bl = blue(p0) + blue(p1) + blue(p2) + blue(p3);
            du[k] = std::uint8_t((kUR * r + kUG * g + kUB * bl + kCOffset) >> (kBits + 2));
            dv[k] = std::uint8_t((kVR * r + kVG * g + kVB * bl + kCOffset) >> (kBits + 2));
        }
    }
}

// The chroma of the last column of an odd width, from its pixels alone.
void lastChroma(std::uint32_t p0, std::uint32_t p1, std::uint8_t& u, std::uint8_t& v) {
    const std::int32_t r = 2 * (red(p0) + red(p1));
    const std::int32_t g = 2 * (green(p0) + green(p1));
    const std::int32_t b = 2 * (blue(p0) + blue(p1));
    u = std::uint8_t((kUR * r + kUG * g + kUB * b + kCOffset) >> (kBits + 2));
    v = std::uint8_t((kVR * r + kVG * g + kVB * b + kCOffset) >> (kBits + 2));
}

}  // namespace

void bgraToYuv420(const PixelBuffer& band, int y0, int y1, PixelBuffer& to) {
    if (band.format() != PixelFormat::bgra || to.format() != PixelFormat::yuv420)
        throw std::invalid_argument("a conversion to 4:2:0 goes from BGRA to yuv420");
    if (y0 < 0 || y0 % 2 != 0 || y1 > to.height() || y1 < y0 || (y1 % 2 != 0 && y1 != to.height()))
        throw std::invalid_argument("a 4:2:0 band starts on an even row and ends on one or at the bottom");
    if (band.width() < to.width() || band.height() < y1 - y0)
        throw std::invalid_argument("the band is smaller than the rows it converts");
    const int width = to.width();
    const int steps = (width + kStep - 1) / kStep;
    for (int y = y0; y < y1; y += 2) {
        const bool pair = y + 1 < y1;
        const std::uint32_t* a = band.pixels(y - y0);
        const std::uint32_t* b = pair ? band.pixels(y + 1 - y0) : a;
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
