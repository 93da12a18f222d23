#include "render/Resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cvl {

namespace {

// Weights are 8-bit fractions (sum 256): 1/256 of a pixel of placement and intermediate values
// that fit 16 bits, so both passes run eight channels per instruction.
constexpr int kWeightOne = 256;

Resampler::Axis buildAxis(int dstBegin, int dstEnd, double scale, double offset, int srcBegin, int srcEnd) {
    Resampler::Axis a;
    const int n = std::max(0, dstEnd - dstBegin);
    const double support = std::min(std::max(1.0, 1.0 / std::fabs(scale)), double(srcEnd - srcBegin) + 2.0);
    a.stride = int(std::floor(2 * support)) + 2;
    a.first.assign(std::size_t(n), srcBegin);
    a.count.assign(std::size_t(n), 1);
    a.weights.assign(std::size_t(n) * std::size_t(a.stride), 0);
    std::vector<double> raw(std::size_t(a.stride));
    std::vector<double> merged(std::size_t(a.stride));
    for (int i = 0; i < n; ++i) {
        std::int16_t* w = a.weights.data() + std::size_t(i) * std::size_t(a.stride);
        const double u = ((dstBegin + i + 0.5) - offset) / scale - 0.5;
        const long lo = long(std::floor(u - support)) + 1;
        int taps = 0;
        double total = 0;
        for (long j = lo; taps < a.stride; ++j, ++taps) {
            const double t = 1.0 - std::fabs(double(j) - u) / support;
            if (t <= 0 && double(j) > u) break;
            raw[std::size_t(taps)] = std::max(0.0, t);
            total += raw[std::size_t(taps)];
        }
        long first = 0;
        int used = 1;
        if (!(total > 0)) {
            // Far outside the source: the nearest edge pixel.
            first = std::clamp<long>(long(std::lround(u)), srcBegin, srcEnd - 1);
            w[0] = kWeightOne;
        } else {
            // Taps outside the source fold onto its edge pixels.
            std::fill(merged.begin(), merged.end(), 0.0);
            first = std::clamp<long>(lo, srcBegin, srcEnd - 1);
            long last = first;
            for (int t = 0; t < taps; ++t) {
                const long j = std::clamp<long>(lo + t, srcBegin, srcEnd - 1);
                merged[std::size_t(j - first)] += raw[std::size_t(t)] / total;
                last = std::max(last, j);
            }
            used = int(last - first) + 1;
            // Integer weights from the rounded running sum: each is at least 0 and together they
            // are exactly one, however many taps share it. (Rounding each tap on its own and
            // putting the error on one of them drives that one negative once hundreds of taps
            // each round up, and the 16-bit sums then wrap.)
            double running = 0;
            int before = 0;
            for (int t = 0; t < used; ++t) {
                running += merged[std::size_t(t)];
                const int upTo =
                    t + 1 == used ? kWeightOne : std::min(int(std::lround(running * kWeightOne)), kWeightOne);
                w[t] = std::int16_t(std::max(upTo, before) - before);
                before = std::max(upTo, before);
            }
            // Zero taps at either end cost time and add nothing.
            int lead = 0;
            while (lead < used - 1 && w[lead] == 0) ++lead;
            int keep = used;
            while (keep > lead + 1 && w[keep - 1] == 0) --keep;
            for (int t = 0; t < a.stride; ++t) w[t] = t + lead < keep ? w[t + lead] : 0;
            first += lead;
            used = keep - lead;
        }
        // A single tap becomes a pair with a zero weight next to it (inside the source), so the
        // common bilinear case has one shape.
        if (used == 1 && a.stride >= 2) {
            if (first + 1 < srcEnd) {
                w[1] = 0;
                used = 2;
            } else if (first - 1 >= srcBegin) {
                w[1] = w[0];
                w[0] = 0;
                first -= 1;
                used = 2;
            }
        }
        a.first[std::size_t(i)] = int(first);
        a.count[std::size_t(i)] = used;
    }
    a.pairs.assign(std::size_t(n) * 8, 0);
    for (int i = 0; i < n; ++i) {
        if (a.count[std::size_t(i)] != 2) continue;
        const std::int16_t* w = a.weights.data() + std::size_t(i) * std::size_t(a.stride);
        std::int16_t* pw = a.pairs.data() + std::size_t(i) * 8;
        std::fill(pw, pw + 4, w[0]);
        std::fill(pw + 4, pw + 8, w[1]);
    }
    return a;
}

// One source row filtered horizontally: 4 x 16-bit per destination column, value x 256.
void filterRow(const std::uint8_t* __restrict src, const Resampler::Axis& x, int width, std::uint16_t* __restrict out) {
    const int stride = x.stride;
    const int* firsts = x.first.data();
    const int* counts = x.count.data();
    const std::int16_t* weights = x.weights.data();
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const std::int16_t* pairs = x.pairs.data();
#endif
    for (int i = 0; i < width; ++i) {
        const std::uint8_t* p = src + std::size_t(firsts[i]) * 4;
        const std::int16_t* w = weights + std::size_t(i) * std::size_t(stride);
        const int n = counts[i];
        std::uint16_t* o = out + 4 * i;
#if defined(__SSE2__)
        if (n == 2) {
            const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
            const __m128i wv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + std::size_t(i) * 8));
            const __m128i prod = _mm_mullo_epi16(px, wv);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_add_epi16(prod, _mm_srli_si128(prod, 8)));
            continue;
        }
        // Pixels two at a time in one load; products and sums stay below 2^16 because the weights
        // sum to 256.
        __m128i acc = _mm_setzero_si128();
        int t = 0;
        for (; t + 2 <= n; t += 2) {
            const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * t)), zero);
            std::int32_t pair;
            std::memcpy(&pair, w + t, 4);
            __m128i wv = _mm_cvtsi32_si128(pair);
            wv = _mm_unpacklo_epi16(wv, wv);
            wv = _mm_unpacklo_epi32(wv, wv);
            acc = _mm_add_epi16(acc, _mm_mullo_epi16(px, wv));
        }
        acc = _mm_add_epi16(acc, _mm_srli_si128(acc, 8));
        if (t < n) {
            std::int32_t one;
            std::memcpy(&one, p + 4 * t, 4);
            const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero);
            acc = _mm_add_epi16(acc, _mm_mullo_epi16(px, _mm_set1_epi16(w[t])));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), acc);
#else
        std::uint32_t b = 0, g = 0, r = 0, a = 0;
        for (int t = 0; t < n; ++t) {
            const std::uint32_t wt = std::uint32_t(w[t]);
            b += p[4 * t] * wt;
            g += p[4 * t + 1] * wt;
            r += p[4 * t + 2] * wt;
            a += p[4 * t + 3] * wt;
        }
        o[0] = std::uint16_t(b);
        o[1] = std::uint16_t(g);
        o[2] = std::uint16_t(r);
        o[3] = std::uint16_t(a);
#endif
    }
}

// d = sum of rows[t] x w[t] / 256, back to 8 bits, rounded. Each weight is below 256 unless it is
// the only one.
void combineRows(const std::uint16_t* const* rows, const std::int16_t* w, int n, std::uint8_t* __restrict d,
                 std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (n == 1 || (n == 2 && (w[0] == 0 || w[1] == 0))) {
        const std::uint16_t* r = (n == 2 && w[0] == 0) ? rows[1] : rows[0];
        const __m128i round = _mm_set1_epi16(128);
        for (; i + 16 <= count; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i + 8));
            // Values are at most 255 x 256, so adding the rounding half cannot wrap past 16 bits.
            const __m128i lo = _mm_srli_epi16(_mm_adds_epu16(a, round), 8);
            const __m128i hi = _mm_srli_epi16(_mm_adds_epu16(b, round), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(lo, hi));
        }
        for (; i < count; ++i) d[i] = std::uint8_t((r[i] + 128) >> 8);
        return;
    }
    __m128i wv[16];
    const int taps = std::min(n, 16);
    for (int t = 0; t < taps; ++t) wv[t] = _mm_set1_epi16(std::int16_t(std::uint16_t(w[t]) << 8));
    const __m128i round = _mm_set1_epi16(128);
    if (n <= 16) {
        for (; i + 16 <= count; i += 16) {
            __m128i lo = _mm_setzero_si128();
            __m128i hi = _mm_setzero_si128();
            for (int t = 0; t < taps; ++t) {
                const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
                const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i + 8));
                lo = _mm_add_epi16(lo, _mm_mulhi_epu16(a, wv[t]));
                hi = _mm_add_epi16(hi, _mm_mulhi_epu16(b, wv[t]));
            }
            lo = _mm_srli_epi16(_mm_adds_epu16(lo, round), 8);
            hi = _mm_srli_epi16(_mm_adds_epu16(hi, round), 8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_packus_epi16(lo, hi));
        }
    }
#endif
    for (; i < count; ++i) {
        std::uint32_t acc = 0;
        for (int t = 0; t < n; ++t) acc += (std::uint32_t(rows[t][i]) * std::uint32_t(w[t] << 8)) >> 16;
        d[i] = std::uint8_t(std::min<std::uint32_t>((acc + 128) >> 8, 255));
    }
}

}  // namespace

Resampler::Resampler(const PixelBuffer& source, const raster::Placement& placement, const raster::IRect& area,
                     raster::IRect sourceArea)
    : source_(&source), area_(area) {
    raster::IRect s = raster::boundsOf(source);
    if (!sourceArea.isEmpty()) s = raster::intersect(s, sourceArea);
    const raster::Placement& p = placement;
    if (s.isEmpty() || !std::isfinite(p.scaleX) || !std::isfinite(p.scaleY) || !std::isfinite(p.offsetX) ||
        !std::isfinite(p.offsetY) || p.scaleX == 0 || p.scaleY == 0 || area.isEmpty()) {
        area_ = {};
        return;
    }
    x_ = buildAxis(area.x, area.right(), p.scaleX, p.offsetX, s.x, s.right());
    y_ = buildAxis(area.y, area.bottom(), p.scaleY, p.offsetY, s.y, s.bottom());
}

void Resampler::fill(PixelBuffer& out, int y0, int y1) const {
    y0 = std::max(y0, area_.y);
    y1 = std::min(y1, area_.bottom());
    if (y1 <= y0) return;
    const int width = area_.width;
    const std::size_t rowValues = std::size_t(width) * 4;

    // Filtered source rows in a ring: the rows one destination row needs are consecutive and
    // fewer than the ring's size, so row j always lives in slot j mod size.
    const int ringSize = y_.stride + 1;
    thread_local std::vector<std::uint16_t> ring;
    thread_local std::vector<int> ringRow;
    thread_local std::vector<const std::uint16_t*> rows;
    if (ring.size() < rowValues * std::size_t(ringSize)) ring.resize(rowValues * std::size_t(ringSize));
    ringRow.assign(std::size_t(ringSize), -1);
    rows.resize(std::size_t(y_.stride));

    auto filtered = [&](int j) -> const std::uint16_t* {
        const std::size_t slot = std::size_t(j % ringSize);
        std::uint16_t* o = ring.data() + slot * rowValues;
        if (ringRow[slot] != j) {
            ringRow[slot] = j;
            filterRow(source_->row(j), x_, width, o);
        }
        return o;
    };

    for (int y = y0; y < y1; ++y) {
        const std::size_t iy = std::size_t(y - area_.y);
        const int n = y_.count[iy];
        const int first = y_.first[iy];
        const std::int16_t* w = y_.weights.data() + iy * std::size_t(y_.stride);
        for (int t = 0; t < n; ++t) rows[std::size_t(t)] = (n == 2 && w[t] == 0) ? nullptr : filtered(first + t);
        if (n == 2 && w[0] == 0) rows[0] = rows[1];
        if (n == 2 && w[1] == 0) rows[1] = rows[0];
        combineRows(rows.data(), w, n, out.row(y - y0), rowValues);
    }
}

}  // namespace cvl
