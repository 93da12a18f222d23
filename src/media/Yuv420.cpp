#include "media/Yuv420.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// The inverse of the fixed-point matrix above (not of BT.709's own), in 16 fraction bits, so
// that the way back adds no error the way there cannot round away.
constexpr double kMatrix[3][3] = {{kYR / kScale, kYG / kScale, kYB / kScale},
                            {kUR / kScale, kUG / kScale, kUB / kScale},
                            {kVR / kScale, kVG / kScale, kVB / kScale}};
constexpr double kDet = kMatrix[0][0] * (kMatrix[1][1] * kMatrix[2][2] - kMatrix[1][2] * kMatrix[2][1]) -
                       kMatrix[0][1] * (kMatrix[1][0] * kMatrix[2][2] - kMatrix[1][2] * kMatrix[2][0]) +
                       kMatrix[0][2] * (kMatrix[1][0] * kMatrix[2][1] - kMatrix[1][1] * kMatrix[2][0]);
constexpr int kBits16 = 16;
constexpr int inverse(int r, int c) {
    // The cofactor of (c, r) over the determinant.
    const int r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
    const double v = (kMatrix[r0][c0] * kMatrix[r1][c1] - kMatrix[r0][c1] * kMatrix[r1][c0]) / kDet * (1 << kBits16);
    return int(v < 0 ? v - 0.5 : v + 0.5);
}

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

#if defined(__x86_64__) || defined(__i386__)
// The same sums with AVX2 on processors that have it, a step at a time: about three times as fast
// as what the compiler makes of the portable loops for the baseline instruction set, with exactly
// their results (every sum is exact in 32 bits, and the portable code's 16-bit sums never wrap at
// the end, so both give the true value).
constexpr int kYG1 = kYG / 2;  // a byte multiply takes coefficients up to 127: green's goes in two
constexpr int kYG2 = kYG - kYG1;
static_assert(kYB + kYG1 <= 127 && kYR <= 127 && kYG2 <= 127 && kYB >= 0 && kYR >= 0);

__attribute__((target("avx2"))) inline __m256i lumaOf8(__m256i px) {
    const __m256i c1 = _mm256_set1_epi32(std::int32_t(std::uint32_t(kYB) | std::uint32_t(kYG1) << 8 | std::uint32_t(kYR) << 16));
    const __m256i c2 = _mm256_set1_epi32(std::int32_t(std::uint32_t(kYG2) << 8));
    // Per pixel two 16-bit sums, B kYB + G kYG (up to 2^16, read unsigned) and R kYR, then added.
    const __m256i t = _mm256_add_epi16(_mm256_maddubs_epi16(px, c1), _mm256_maddubs_epi16(px, c2));
    const __m256i sum = _mm256_add_epi32(_mm256_and_si256(t, _mm256_set1_epi32(0xffff)), _mm256_srli_epi32(t, 16));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(kYOffset)), kBits);
}

// The 16 luma samples of 16 pixels.
__attribute__((target("avx2"))) inline void lumaStep(const std::uint32_t* p, std::uint8_t* out) {
    const __m256i y0 = lumaOf8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    const __m256i y1 = lumaOf8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8)));
    // Packing works within 128-bit lanes; the permutes put the pixels back in order.
    const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(y0, y1), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(b));
}

// Cb and Cr of the four 2 x 2 blocks of 8 pixels of two rows: per 128-bit lane [Cb Cb Cr Cr] of
// two blocks, as 32-bit values.
__attribute__((target("avx2"))) inline __m256i chromaOf4(__m256i a, __m256i b) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i lo = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
    const __m256i hi = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
    // Each block's two columns added: its channel sums in the first four words of each 64 bits.
    const __m256i sums = _mm256_unpacklo_epi64(_mm256_add_epi16(lo, _mm256_srli_si256(lo, 8)),
                                               _mm256_add_epi16(hi, _mm256_srli_si256(hi, 8)));
    const __m256i mean = _mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(2)), 2);
    const __m256i cu = _mm256_set_epi16(0, kUR, kUG, kUB, 0, kUR, kUG, kUB, 0, kUR, kUG, kUB, 0, kUR, kUG, kUB);
    const __m256i cv = _mm256_set_epi16(0, kVR, kVG, kVB, 0, kVR, kVG, kVB, 0, kVR, kVG, kVB, 0, kVR, kVG, kVB);
    const __m256i both = _mm256_hadd_epi32(_mm256_madd_epi16(mean, cu), _mm256_madd_epi16(mean, cv));
    return _mm256_srai_epi32(_mm256_add_epi32(both, _mm256_set1_epi32(kCOffset)), kBits);
}

__attribute__((target("avx2"))) void convertPairAvx2(const std::uint32_t* a, const std::uint32_t* b, std::uint8_t* ya,
                                                     std::uint8_t* yb, std::uint8_t* u, std::uint8_t* v, int steps) {
    // Blocks 0 1 | 4 5 and 2 3 | 6 7 of a lane pair come out as Cb Cb Cr Cr each; this picks
    // them into Cb 0...7, Cr 0...7.
    const __m128i order = _mm_setr_epi8(0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 10, 11, 6, 7, 14, 15);
    for (int s = 0; s < steps; ++s) {
        const std::uint32_t* pa = a + s * kStep;
        const std::uint32_t* pb = b + s * kStep;
        lumaStep(pa, ya + s * kStep);
        lumaStep(pb, yb + s * kStep);
        const __m256i c0 = chromaOf4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb)));
        const __m256i c1 = chromaOf4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + 8)),
                                     _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + 8)));
        const __m256i w = _mm256_packus_epi32(c0, c1);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(w, w), _MM_SHUFFLE(3, 1, 2, 0));
        const __m128i uv = _mm_shuffle_epi8(_mm256_castsi256_si128(bytes), order);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + s * (kStep / 2)), uv);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + s * (kStep / 2)), _mm_srli_si128(uv, 8));
    }
}

// Asked during static initialisation, so the processor is described first.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// Two rows of pixels into two rows of luma and one of each chroma, `steps` steps from the left.
void convertPair(const std::uint32_t* __restrict a, const std::uint32_t* __restrict b, std::uint8_t* __restrict ya,
                 std::uint8_t* __restrict yb, std::uint8_t* __restrict u, std::uint8_t* __restrict v, int steps) {
#if defined(__x86_64__) || defined(__i386__)
    if (kHasAvx2) {
        convertPairAvx2(a, b, ya, yb, u, v, steps);
        return;
    }
#endif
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

void yuv420ToBgra(const PixelBuffer& from, int y0, int y1, int x0, int x1, std::uint32_t* to, std::ptrdiff_t stride) {
    if (from.format() != PixelFormat::yuv420) throw std::invalid_argument("a conversion from 4:2:0 goes from yuv420");
    if (y0 < 0 || x0 < 0 || y1 > from.height() || x1 > from.width())
        throw std::invalid_argument("the rows and columns to convert lie outside the 4:2:0 buffer");
    // Rows R, G, B; columns Y, Cb, Cr.
    constexpr int kRY = inverse(0, 0), kRU = inverse(0, 1), kRV = inverse(0, 2);
    constexpr int kGY = inverse(1, 0), kGU = inverse(1, 1), kGV = inverse(1, 2);
    constexpr int kBY = inverse(2, 0), kBU = inverse(2, 1), kBV = inverse(2, 2);
    constexpr int kHalf = 1 << (kBits16 - 1);
    const auto channel = [](int v) { return std::uint32_t(std::clamp((v + kHalf) >> kBits16, 0, 255)); };
    for (int y = y0; y < y1; ++y) {
        const std::uint8_t* ly = from.plane(0) + std::ptrdiff_t(y) * from.planeStride(0);
        const std::uint8_t* lu = from.plane(1) + std::ptrdiff_t(y / 2) * from.planeStride(1);
        const std::uint8_t* lv = from.plane(2) + std::ptrdiff_t(y / 2) * from.planeStride(2);
        std::uint32_t* d = reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(to) +
                                                            std::ptrdiff_t(y - y0) * stride);
        for (int x = x0; x < x1; ++x) {
            const int l = ly[x] - 16;
            const int u = lu[x / 2] - 128;
            const int v = lv[x / 2] - 128;
            d[x - x0] = 0xFF000000u | channel(kRY * l + kRU * u + kRV * v) << 16 |
                        channel(kGY * l + kGU * u + kGV * v) << 8 | channel(kBY * l + kBU * u + kBV * v);
        }
    }
}

}  // namespace cvl
