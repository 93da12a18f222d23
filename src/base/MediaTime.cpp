/*
 * Carries out the arithmetic, ordering and text of rational times, and builds time ranges on top.
 * Sums, negation and rescaling compute in 128 bits and narrow to 64 only after a range check,
 * while factors and seconds go through floating point. Subtraction adds the negated time and
 * ranges use the same operators, so the rules for infinities and invalid times carry through to
 * them.
 */
#include "base/MediaTime.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace cvl {

namespace {

using i128 = __int128;

constexpr i128 kMaxValue = std::numeric_limits<std::int64_t>::max();
constexpr i128 kMinValue = std::numeric_limits<std::int64_t>::min();

bool fitsValue(i128 v) { return v >= kMinValue && v <= kMaxValue; }

// n / d rounded to the nearest integer, halves away from zero (d > 0).
i128 divRound(i128 n, i128 d) {
    // Division truncates towards zero, so half the divisor is added to the magnitude and a
    // negative n is mirrored: -3 / 2 becomes -((3 + 1) / 2) = -2.
    const i128 half = d / 2;
    return n >= 0 ? (n + half) / d : -((-n + half) / d);
}

// A number at `timescale` from an exact 128-bit value; values too large for 64 bits become
// infinities rather than wrapping around.
MediaTime fromWide(i128 value, std::int32_t timescale) {
    if (value > kMaxValue) return MediaTime::positiveInfinity();
    if (value < kMinValue) return MediaTime::negativeInfinity();
    return MediaTime(static_cast<std::int64_t>(value), timescale);
}

int rank(MediaTime::Kind k) {
    switch (k) {
        case MediaTime::Kind::negativeInfinity: return 0;
        case MediaTime::Kind::numeric: return 1;
        case MediaTime::Kind::indefinite: return 2;
        case MediaTime::Kind::positiveInfinity: return 3;
        case MediaTime::Kind::invalid: return 4;
    }
    return 4;
}

// Sum of two numbers, exact at the LCM of the timescales when that fits, else rounded at the
// larger timescale.
MediaTime addNumbers(const MediaTime& a, const MediaTime& b) {
    const std::int64_t ta = a.timescale();
    const std::int64_t tb = b.timescale();
    if (ta == tb) return fromWide(i128(a.value()) + b.value(), a.timescale());
    // Both timescales are below 2^31, so the LCM cannot overflow 64 bits. 1/2 + 1/3 gives l = 6
    // and v = 3 + 2, that is 5/6.
    const std::int64_t l = std::lcm(ta, tb);
    if (l <= std::numeric_limits<std::int32_t>::max()) {
        const i128 v = i128(a.value()) * (l / ta) + i128(b.value()) * (l / tb);
        if (fitsValue(v)) return MediaTime(static_cast<std::int64_t>(v), static_cast<std::int32_t>(l));
    }
    // Both terms go over ta * tb in a single division, so the sum is rounded once; the products
    // still fit 128 bits. 1/100000 + 1/99999 has an LCM of 9999900000, too large for a timescale,
    // and becomes 2/100000.
    const std::int64_t t = std::max(ta, tb);
    const i128 v = divRound(i128(a.value()) * t * tb + i128(b.value()) * t * ta, i128(ta) * tb);
    return fromWide(v, static_cast<std::int32_t>(t));
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t preferredTimescale) {
    if (std::isnan(seconds) || preferredTimescale <= 0) return invalid();
    if (std::isinf(seconds)) return seconds > 0 ? positiveInfinity() : negativeInfinity();
    std::int32_t timescale = preferredTimescale;
    for (;;) {
        const double scaled = std::round(seconds * timescale);
        // The limit lies just under 2^63, which keeps the cast in range. 1e17 seconds at 600
        // scales to 6e19, then 3e19 and 1.5e19, and fits at timescale 75 as 7.5e18.
        if (std::fabs(scaled) < 9.2e18) return MediaTime(static_cast<std::int64_t>(scaled), timescale);
        if (timescale == 1) return seconds > 0 ? positiveInfinity() : negativeInfinity();
        timescale /= 2;
    }
}

double MediaTime::seconds() const {
    switch (kind_) {
        case Kind::numeric: return static_cast<double>(value_) / static_cast<double>(timescale_);
        case Kind::positiveInfinity: return std::numeric_limits<double>::infinity();
        case Kind::negativeInfinity: return -std::numeric_limits<double>::infinity();
        case Kind::invalid:
        case Kind::indefinite: break;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

MediaTime MediaTime::convertScale(std::int32_t timescale) const {
    if (!isNumeric()) return *this;
    if (timescale <= 0) return invalid();
    if (timescale == timescale_) return *this;
    // 10/600 at timescale 30 is exactly half a tick and becomes 1/30; converting back gives
    // 20/600, so a coarser scale loses precision for good.
    return fromWide(divRound(i128(value_) * timescale, timescale_), timescale);
}

MediaTime MediaTime::multipliedBy(double factor) const {
    if (std::isnan(factor) || !isValid()) return invalid();
    if (isIndefinite()) return *this;
    if (!isNumeric()) {
        if (factor == 0) return invalid();
        // Only infinities get here. A negative factor with negative infinity makes both sides
        // false, hence equal, and gives positive infinity.
        return (factor > 0) == isPositiveInfinity() ? positiveInfinity() : negativeInfinity();
    }
    if (std::isinf(factor)) {
        if (value_ == 0) return invalid();
        return (factor > 0) == (value_ > 0) ? positiveInfinity() : negativeInfinity();
    }
    const long double product = static_cast<long double>(value_) * factor;
    const long double rounded = std::round(product);
    if (rounded > 9.2e18L) return positiveInfinity();
    if (rounded < -9.2e18L) return negativeInfinity();
    return MediaTime(static_cast<std::int64_t>(rounded), timescale_);
}

MediaTime MediaTime::operator-() const {
    switch (kind_) {
        // Negating the smallest 64-bit value gives 2^63, which no longer fits; widening first lets
        // fromWide turn it into positive infinity.
        case Kind::numeric: return fromWide(-i128(value_), timescale_);
        case Kind::positiveInfinity: return negativeInfinity();
        case Kind::negativeInfinity: return positiveInfinity();
        case Kind::invalid:
        case Kind::indefinite: break;
    }
    return *this;
}

MediaTime operator+(const MediaTime& a, const MediaTime& b) {
    using K = MediaTime::Kind;
    // The order of the checks sets the precedence: invalid beats infinity, infinity beats
    // indefinite, indefinite beats numbers. Opposite infinities have no sum and give invalid.
    if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
    const bool aInf = a.isPositiveInfinity() || a.isNegativeInfinity();
    const bool bInf = b.isPositiveInfinity() || b.isNegativeInfinity();
    if (aInf && bInf) return a.kind() == b.kind() ? a : MediaTime::invalid();
    if (aInf) return a;
    if (bInf) return b;
    if (a.kind() == K::indefinite || b.kind() == K::indefinite) return MediaTime::indefinite();
    return addNumbers(a, b);
}

MediaTime operator-(const MediaTime& a, const MediaTime& b) { return a + (-b); }

std::weak_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
    if (!a.isNumeric() || !b.isNumeric()) return rank(a.kind()) <=> rank(b.kind());
    // Timescales of numbers are positive, so cross-multiplying keeps the direction. 1/3 against
    // 333/1000 compares 1000 with 999.
    const i128 lhs = i128(a.value()) * b.timescale();
    const i128 rhs = i128(b.value()) * a.timescale();
    if (lhs < rhs) return std::weak_ordering::less;
    if (lhs > rhs) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

std::string MediaTime::description() const {
    switch (kind_) {
        case Kind::invalid: return "invalid";
        case Kind::indefinite: return "indefinite";
        case Kind::positiveInfinity: return "+inf";
        case Kind::negativeInfinity: return "-inf";
        case Kind::numeric: break;
    }
    return std::to_string(value_) + "/" + std::to_string(timescale_);
}

// On a tie both functions return a, with its timescale. Invalid ranks highest, so max passes it on
// while min picks the other operand.
MediaTime min(const MediaTime& a, const MediaTime& b) { return b < a ? b : a; }
MediaTime max(const MediaTime& a, const MediaTime& b) { return b > a ? b : a; }

TimeRange TimeRange::fromStartEnd(const MediaTime& start, const MediaTime& end) { return {start, end - start}; }

bool TimeRange::isValid() const {
    // Indefinite and infinite durations pass, since both rank above zero; an end before the start
    // shows up here as a negative duration.
    return start.isValid() && duration.isValid() && !(duration < MediaTime::zero()) && !start.isIndefinite();
}

bool TimeRange::contains(const MediaTime& t) const {
    if (!isValid() || !t.isNumeric()) return false;
    return t >= start && t < end();
}

TimeRange TimeRange::intersection(const TimeRange& other) const {
    if (!isValid() || !other.isValid()) return {};
    const MediaTime s = max(start, other.start);
    const MediaTime e = min(end(), other.end());
    // Ranges that only touch land here too: [0, 1) and [1, 2) give s = e = 1. An infinite s has
    // timescale 0, which would make the zero duration invalid, hence the 1.
    if (e <= s) return {s, MediaTime(0, s.isNumeric() ? s.timescale() : 1)};
    return fromStartEnd(s, e);
}

// GCC 12 at -O3 (Release) reports an impossible overlap in the inlined string insert of
// "{" + std::string (GCC bug 105329, a known false positive); silenced for this line only.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string TimeRange::description() const { return "{" + start.description() + ", " + duration.description() + "}"; }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace cvl
