#include "render/Resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace cvl {

namespace {

// The horizontal pass keeps this many fraction bits per channel (values up to 255 x 64 and the
// cubic's overshoot fit a signed 16-bit lane); the vertical pass removes them with the weights'.
constexpr int kRowBits = 6;
constexpr int kHorizontalShift = Resampler::kWeightBits - kRowBits;
constexpr int kVerticalShift = Resampler::kWeightBits + kRowBits;

// Keys' cubic with a = -0.5 (Catmull-Rom): interpolating, sharp, support 2.
double cubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1) return ((a + 2) * x - (a + 3)) * x * x + 1;
    if (x < 2) return ((a * x - 5 * a) * x + 8 * a) * x - 4 * a;
    return 0;
}

Resampler::Axis buildAxis(int dstBegin, int dstEnd, double scale, double offset, int srcBegin, int srcEnd,
                          raster::Edge edge) {
    Resampler::Axis a;
    const int n = std::max(0, dstEnd - dstBegin);
    const bool shrink = std::fabs(scale) < 1;
    // The kernel is stretched by the reduction so that it spans the same destination pixels at any
    // scale. It never needs to be wider than the source, and past a 128-fold reduction it stops
    // widening, which bounds the weight tables (a little aliasing is the price at such scales).
    const double stretch = shrink ? std::min({1.0 / std::fabs(scale), double(srcEnd - srcBegin) + 2.0, 128.0}) : 1.0;
    const double support = (shrink ? 2.0 : 1.0) * stretch;
    a.stride = (int(std::floor(2 * support)) + 3) / 2 * 2;
    a.first.assign(std::size_t(n), srcBegin);
    a.count.assign(std::size_t(n), 0);
    a.weights.assign(std::size_t(n) * std::size_t(a.stride), 0);
    std::vector<double> raw(std::size_t(a.stride) + 2);
    std::vector<double> merged(std::size_t(a.stride) + 2);
    // Beyond these limits every tap falls off the same end, so farther positions give the same
    // weights; the limits keep huge offsets from overflowing the integer tap indices.
    const double uMin = srcBegin - support - 2;
    const double uMax = srcEnd + support + 2;
    for (int i = 0; i < n; ++i) {
        std::int16_t* w = a.weights.data() + std::size_t(i) * std::size_t(a.stride);
        const double u = std::clamp(((dstBegin + i + 0.5) - offset) / scale - 0.5, uMin, uMax);
        const long lo = long(std::floor(u - support)) + 1;
        int taps = 0;
        double total = 0;
        for (long j = lo; taps < int(raw.size()) && double(j) < u + support; ++j, ++taps) {
            const double d = (double(j) - u) / stretch;
            raw[std::size_t(taps)] = shrink ? cubic(d) : std::max(0.0, 1.0 - std::fabs(d));
            total += raw[std::size_t(taps)];
        }
        long first = 0;
        int used = 0;
        std::fill(merged.begin(), merged.end(), 0.0);
        if (!(total > 0)) {
            if (edge == raster::Edge::transparent) continue;
            // Far outside the source: the nearest edge pixel.
            first = std::clamp<long>(long(std::lround(u)), srcBegin, srcEnd - 1);
            merged[0] = 1;
            used = 1;
        } else {
            // Taps outside the source fold onto its edge pixels, or are left out when nothing is
            // there.
            long last = -1;
            first = 0;
            for (int t = 0; t < taps; ++t) {
                long j = lo + t;
                if (j < srcBegin || j >= srcEnd) {
                    if (edge == raster::Edge::transparent) continue;
                    j = std::clamp<long>(j, srcBegin, srcEnd - 1);
                }
                if (last < 0) {
                    first = j;
                    last = j;
                }
                last = std::max(last, j);
                merged[std::size_t(j - first)] += raw[std::size_t(t)] / total;
            }
            if (last < 0) continue;
            used = int(last - first) + 1;
        }
        // Integer weights from the rounded running sum: together they are exactly the sum of the
        // fractions, however many taps share it (rounding each tap on its own adds up errors once
        // hundreds of taps each round the same way).
        double running = 0;
        int before = 0;
        for (int t = 0; t < used; ++t) {
            running += merged[std::size_t(t)];
            const int upTo = int(std::lround(running * Resampler::kOne));
            w[t] = std::int16_t(upTo - before);
            before = upTo;
        }
        // Zero taps at either end cost time and add nothing.
        int lead = 0;
        while (lead < used && w[lead] == 0) ++lead;
        int keep = used;
        while (keep > lead && w[keep - 1] == 0) --keep;
        if (keep == lead) {
            std::fill(w, w + a.stride, std::int16_t(0));
            continue;
        }
        for (int t = 0; t < a.stride; ++t) w[t] = t + lead < keep ? w[t + lead] : 0;
        first += lead;
        used = keep - lead;
        // An odd count gets a zero tap beside it inside the source, so taps always come in pairs.
        if (used % 2 == 1) {
            if (first + used < srcEnd) {
                ++used;
            } else if (first - 1 >= srcBegin) {
                std::memmove(w + 1, w, sizeof(std::int16_t) * std::size_t(used));
                w[0] = 0;
                --first;
                ++used;
            }
        }
        a.first[std::size_t(i)] = int(first);
        a.count[std::size_t(i)] = used;
    }
    const std::size_t pairsPer = std::size_t(a.stride) / 2;
    a.pairs.assign(std::size_t(n) * pairsPer * 8, 0);
    for (int i = 0; i < n; ++i) {
        const std::int16_t* w = a.weights.data() + std::size_t(i) * std::size_t(a.stride);
        std::int16_t* pw = a.pairs.data() + std::size_t(i) * pairsPer * 8;
        for (std::size_t k = 0; k < pairsPer; ++k)
            for (int c = 0; c < 4; ++c) {
                pw[k * 8 + std::size_t(2 * c)] = w[2 * k];
                pw[k * 8 + std::size_t(2 * c) + 1] = w[2 * k + 1];
            }
    }
    return a;
}

// One source row filtered horizontally: 4 signed 16-bit values per destination column, each the
// channel times 2^kRowBits.
void filterRow(const std::uint8_t* __restrict src, const Resampler::Axis& x, int width, std::int16_t* __restrict out) {
    const int* firsts = x.first.data();
    const int* counts = x.count.data();
    const std::size_t pairStride = std::size_t(x.stride) * 4;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi32(1 << (kHorizontalShift - 1));
    const std::int16_t* pairs = x.pairs.data();
    for (int i = 0; i < width; ++i) {
        const std::uint8_t* p = src + std::size_t(firsts[i]) * 4;
        const std::int16_t* wp = pairs + std::size_t(i) * pairStride;
        const int n = counts[i];
        __m128i acc = _mm_setzero_si128();
        int t = 0;
        for (; t + 1 < n; t += 2) {
            // Two neighbouring pixels with their channels interleaved (b0 b1 g0 g1 ...), so one
            // multiply-add gives b0 w0 + b1 w1 and so on.
            __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * t));
            v = _mm_unpacklo_epi8(_mm_unpacklo_epi8(v, _mm_srli_si128(v, 4)), zero);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + 4 * t))));
        }
        if (t < n) {
            std::int32_t one;
            std::memcpy(&one, p + 4 * t, 4);
            const __m128i v = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero), zero);
            acc = _mm_add_epi32(acc, _mm_madd_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + 4 * t))));
        }
        acc = _mm_srai_epi32(_mm_add_epi32(acc, round), kHorizontalShift);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * i), _mm_packs_epi32(acc, acc));
    }
#else
    const std::int16_t* weights = x.weights.data();
    for (int i = 0; i < width; ++i) {
        const std::uint8_t* p = src + std::size_t(firsts[i]) * 4;
        const std::int16_t* w = weights + std::size_t(i) * std::size_t(x.stride);
        std::int32_t acc[4] = {0, 0, 0, 0};
        for (int t = 0; t < counts[i]; ++t)
            for (int c = 0; c < 4; ++c) acc[c] += std::int32_t(p[4 * t + c]) * w[t];
        for (int c = 0; c < 4; ++c) {
            const std::int32_t v = (acc[c] + (1 << (kHorizontalShift - 1))) >> kHorizontalShift;
            out[4 * i + c] = std::int16_t(std::clamp<std::int32_t>(v, -32768, 32767));
        }
    }
    (void)pairStride;
#endif
}

// A premultiplied pixel from four filtered channels: each clamped to 0...255, colour to at most
// alpha (the cubic's overshoot could leave it above).
inline void storeScalar(std::uint8_t* d, const std::int32_t* v) {
    const std::uint8_t alpha = std::uint8_t(std::clamp(v[3], 0, 255));
    for (int c = 0; c < 3; ++c) d[c] = std::uint8_t(std::clamp<std::int32_t>(v[c], 0, alpha));
    d[3] = alpha;
}

#if defined(__x86_64__) || defined(__i386__)
// The general case of combineRows below with AVX2, four pixels a step instead of two, with the same
// sums: what is left (fewer than four pixels) is the caller's. Returns how many values it did.
__attribute__((target("avx2"))) std::size_t combineRowsAvx2(const std::int16_t* const* rows, const std::int32_t* wv,
                                                             int n, std::uint8_t* __restrict d, std::size_t count) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i round = _mm256_set1_epi32(1 << (kVerticalShift - 1));
    const __m128i alphaMask = _mm_set1_epi32(std::int32_t(0xFF000000u));
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i lo = _mm256_setzero_si256();
        __m256i hi = _mm256_setzero_si256();
        int t = 0;
        for (; t + 1 < n; t += 2) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t] + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t + 1] + i));
            const __m256i wt = _mm256_set1_epi32(wv[t / 2]);
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wt));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wt));
        }
        if (t < n) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[t] + i));
            const __m256i wt = _mm256_set1_epi32(wv[t / 2]);
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, zero), wt));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, zero), wt));
        }
        lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kVerticalShift);
        hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kVerticalShift);
        // Unpacking and packing work within 128-bit lanes, so the values come back in order.
        const __m256i v16 = _mm256_packs_epi32(lo, hi);
        const __m256i v8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(v16, v16), _MM_SHUFFLE(3, 1, 2, 0));
        __m128i px = _mm256_castsi256_si128(v8);
        __m128i alpha = _mm_and_si128(px, alphaMask);
        alpha = _mm_or_si128(alpha, _mm_srli_epi32(alpha, 8));
        alpha = _mm_or_si128(alpha, _mm_srli_epi32(alpha, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_min_epu8(px, alpha));
    }
    return i;
}

// Asked during static initialisation, so the processor is described first.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

// d = sum of rows[t] x w[t], back to 8 bits, rounded; `count` is a multiple of 4 (whole pixels).
void combineRows(const std::int16_t* const* rows, const std::int16_t* w, int n, std::uint8_t* __restrict d,
                 std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i alphaMask = _mm_set1_epi32(std::int32_t(0xFF000000u));
    auto premultiplied = [&](__m128i v8) {
        __m128i alpha = _mm_and_si128(v8, alphaMask);
        alpha = _mm_or_si128(alpha, _mm_srli_epi32(alpha, 8));
        alpha = _mm_or_si128(alpha, _mm_srli_epi32(alpha, 16));
        return _mm_min_epu8(v8, alpha);
    };
    if (n == 2 && ((w[0] == 0 && w[1] == Resampler::kOne) || (w[1] == 0 && w[0] == Resampler::kOne))) {
        // One row alone: only the fraction bits go.
        const std::int16_t* r = w[0] == 0 ? rows[1] : rows[0];
        const __m128i round = _mm_set1_epi16(1 << (kRowBits - 1));
        for (; i + 16 <= count; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i + 8));
            const __m128i lo = _mm_srai_epi16(_mm_adds_epi16(a, round), kRowBits);
            const __m128i hi = _mm_srai_epi16(_mm_adds_epi16(b, round), kRowBits);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), premultiplied(_mm_packus_epi16(lo, hi)));
        }
    } else {
        // Each pair of weights as one 32-bit word, (w0, w1) for the multiply-adds.
        thread_local std::vector<std::int32_t> words;
        const int pairCount = (n + 1) / 2;
        words.resize(std::size_t(pairCount));
        for (int k = 0; k < pairCount; ++k) {
            const std::uint16_t w0 = std::uint16_t(w[2 * k]);
            const std::uint16_t w1 = 2 * k + 1 < n ? std::uint16_t(w[2 * k + 1]) : 0;
            words[std::size_t(k)] = std::int32_t(std::uint32_t(w0) | std::uint32_t(w1) << 16);
        }
        const std::int32_t* wv = words.data();
#if defined(__x86_64__) || defined(__i386__)
        if (kHasAvx2) i = combineRowsAvx2(rows, wv, n, d, count);
#endif
        const __m128i round = _mm_set1_epi32(1 << (kVerticalShift - 1));
        for (; i + 8 <= count; i += 8) {
            __m128i lo = _mm_setzero_si128();
            __m128i hi = _mm_setzero_si128();
            int t = 0;
            for (; t + 1 < n; t += 2) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t + 1] + i));
                lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, b), _mm_set1_epi32(wv[t / 2])));
                hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, b), _mm_set1_epi32(wv[t / 2])));
            }
            if (t < n) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
                lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(a, zero), _mm_set1_epi32(wv[t / 2])));
                hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(a, zero), _mm_set1_epi32(wv[t / 2])));
            }
            lo = _mm_srai_epi32(_mm_add_epi32(lo, round), kVerticalShift);
            hi = _mm_srai_epi32(_mm_add_epi32(hi, round), kVerticalShift);
            const __m128i v16 = _mm_packs_epi32(lo, hi);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + i), premultiplied(_mm_packus_epi16(v16, v16)));
        }
    }
#endif
    for (; i < count; i += 4) {
        std::int32_t v[4];
        for (int c = 0; c < 4; ++c) {
            std::int64_t acc = 0;
            for (int t = 0; t < n; ++t) acc += std::int64_t(rows[t][i + std::size_t(c)]) * w[t];
            v[c] = std::int32_t((acc + (std::int64_t(1) << (kVerticalShift - 1))) >> kVerticalShift);
        }
        storeScalar(d + i, v);
    }
}

}  // namespace

Resampler::Resampler(const PixelBuffer& source, const raster::Placement& placement, const raster::IRect& area,
                     raster::IRect sourceArea, raster::Edge edge)
    : source_(&source), area_(area) {
    raster::IRect s = raster::boundsOf(source);
    if (!sourceArea.isEmpty()) s = raster::intersect(s, sourceArea);
    const raster::Placement& p = placement;
    if (s.isEmpty() || !std::isfinite(p.scaleX) || !std::isfinite(p.scaleY) || !std::isfinite(p.offsetX) ||
        !std::isfinite(p.offsetY) || p.scaleX == 0 || p.scaleY == 0 || area.isEmpty()) {
        area_ = {};
        return;
    }
    if (p.scaleX == 1 && p.scaleY == 1 && edge == raster::Edge::clamp && std::fabs(p.offsetX) < 1e6 &&
        std::fabs(p.offsetY) < 1e6 && p.offsetX == std::floor(p.offsetX) && p.offsetY == std::floor(p.offsetY)) {
        copy_ = true;
        sourceArea_ = s;
        shiftX_ = int(p.offsetX);
        shiftY_ = int(p.offsetY);
        y_.count.assign(std::size_t(area.height), 1);
        return;
    }
    x_ = buildAxis(area.x, area.right(), p.scaleX, p.offsetX, s.x, s.right(), edge);
    y_ = buildAxis(area.y, area.bottom(), p.scaleY, p.offsetY, s.y, s.bottom(), edge);
}

void Resampler::fill(PixelBuffer& out, int y0, int y1) const {
    y0 = std::max(y0, area_.y);
    y1 = std::min(y1, area_.bottom());
    if (y1 <= y0) return;
    const int width = area_.width;
    const std::size_t rowValues = std::size_t(width) * 4;
    if (copy_) {
        const raster::IRect& s = sourceArea_;
        // Destination columns [a, b) have a source column of their own; those before and after
        // repeat the edge pixels.
        const int a = std::clamp(s.x + shiftX_ - area_.x, 0, width);
        const int b = std::clamp(s.right() + shiftX_ - area_.x, a, width);
        for (int y = y0; y < y1; ++y) {
            const int sy = std::clamp(y - shiftY_, s.y, s.bottom() - 1);
            const std::uint32_t* src = source_->pixels(sy);
            std::uint32_t* d = out.pixels(y - y0);
            if (b > a) std::memcpy(d + a, src + (area_.x + a - shiftX_), std::size_t(b - a) * 4);
            std::fill(d, d + a, src[s.x]);
            std::fill(d + b, d + width, src[s.right() - 1]);
        }
        return;
    }

    // Filtered source rows in a ring: the rows one destination row needs are consecutive and
    // fewer than the ring's size, so row j always lives in slot j mod size.
    const int ringSize = y_.stride + 1;
    thread_local std::vector<std::int16_t> ring;
    thread_local std::vector<int> ringRow;
    thread_local std::vector<const std::int16_t*> rows;
    if (ring.size() < rowValues * std::size_t(ringSize)) ring.resize(rowValues * std::size_t(ringSize));
    ringRow.assign(std::size_t(ringSize), -1);
    rows.resize(std::size_t(y_.stride));

    auto filtered = [&](int j) -> const std::int16_t* {
        const std::size_t slot = std::size_t(j % ringSize);
        std::int16_t* o = ring.data() + slot * rowValues;
        if (ringRow[slot] != j) {
            ringRow[slot] = j;
            filterRow(source_->row(j), x_, width, o);
        }
        return o;
    };

    for (int y = y0; y < y1; ++y) {
        const std::size_t iy = std::size_t(y - area_.y);
        const int n = y_.count[iy];
        std::uint8_t* d = out.row(y - y0);
        if (n == 0) {
            std::memset(d, 0, rowValues);
            continue;
        }
        const int first = y_.first[iy];
        const std::int16_t* w = y_.weights.data() + iy * std::size_t(y_.stride);
        // Rows with a zero weight are not filtered; any filtered row stands in for them.
        const std::int16_t* some = nullptr;
        for (int t = 0; t < n; ++t) {
            rows[std::size_t(t)] = w[t] == 0 ? nullptr : filtered(first + t);
            if (rows[std::size_t(t)] != nullptr) some = rows[std::size_t(t)];
        }
        for (int t = 0; t < n; ++t)
            if (rows[std::size_t(t)] == nullptr) rows[std::size_t(t)] = some;
        combineRows(rows.data(), w, n, d, rowValues);
    }
}

}  // namespace cvl
