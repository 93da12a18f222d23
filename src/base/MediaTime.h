#pragma once
// Rational media times, the clock every media object speaks. A time is value / timescale seconds;
// besides plain numbers it can be invalid (the default: "no time"), indefinite (a duration nobody
// knows, such as that of a stream still being written) or ±infinity.
//
// Arithmetic is exact whenever the result fits: sums and differences of times with different
// timescales are taken at their least common multiple, comparisons cross-multiply in 128 bits.
// Only when an exact result cannot be represented is the value rounded (to the nearest, at the
// larger of the two timescales), so 1/3 + 1/3 + 1/3 at timescale 3 is exactly 1.
//
// Ordering follows the usual media-framework convention: negative infinity < every number <
// indefinite < positive infinity < invalid; invalid times are equal to each other.

#include <compare>
#include <cstdint>
#include <string>

namespace cvl {

class MediaTime {
public:
    enum class Kind : std::uint8_t { invalid, numeric, indefinite, positiveInfinity, negativeInfinity };

    // Invalid.
    constexpr MediaTime() = default;
    // A number. A timescale of 0 or less gives an invalid time.
    constexpr MediaTime(std::int64_t value, std::int32_t timescale)
        : value_(value), timescale_(timescale), kind_(timescale > 0 ? Kind::numeric : Kind::invalid) {}

    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime zero() { return {0, 1}; }
    static constexpr MediaTime indefinite() { return special(Kind::indefinite); }
    static constexpr MediaTime positiveInfinity() { return special(Kind::positiveInfinity); }
    static constexpr MediaTime negativeInfinity() { return special(Kind::negativeInfinity); }

    // Seconds rounded to the nearest tick of the preferred timescale (600 and 6000 are usual).
    // NaN gives invalid, ±infinity the matching infinity. When the value would not fit in 64 bits
    // the timescale is halved until it does.
    static MediaTime fromSeconds(double seconds, std::int32_t preferredTimescale);

    constexpr std::int64_t value() const { return value_; }
    constexpr std::int32_t timescale() const { return timescale_; }
    constexpr Kind kind() const { return kind_; }

    constexpr bool isValid() const { return kind_ != Kind::invalid; }
    constexpr bool isNumeric() const { return kind_ == Kind::numeric; }
    constexpr bool isIndefinite() const { return kind_ == Kind::indefinite; }
    constexpr bool isPositiveInfinity() const { return kind_ == Kind::positiveInfinity; }
    constexpr bool isNegativeInfinity() const { return kind_ == Kind::negativeInfinity; }
    // A plain number, as opposed to invalid, indefinite or infinite.
    constexpr bool isFinite() const { return isNumeric(); }

    // NaN for invalid and indefinite times, ±infinity for the infinities.
    double seconds() const;

    // The same time at another timescale, rounded to the nearest tick (halves away from zero).
    // Non-numeric times come back unchanged.
    MediaTime convertScale(std::int32_t timescale) const;

    // Time multiplied by a factor, kept at its own timescale and rounded to the nearest tick.
    // Invalid stays invalid, indefinite stays indefinite; NaN factors give invalid.
    MediaTime multipliedBy(double factor) const;

    MediaTime operator-() const;
    friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b);
    MediaTime& operator+=(const MediaTime& other) { return *this = *this + other; }
    MediaTime& operator-=(const MediaTime& other) { return *this = *this - other; }
    friend MediaTime operator*(const MediaTime& t, double factor) { return t.multipliedBy(factor); }

    // Equal values compare equal whatever their timescales (1/2 == 300/600).
    friend std::weak_ordering operator<=>(const MediaTime& a, const MediaTime& b);
    friend bool operator==(const MediaTime& a, const MediaTime& b) { return (a <=> b) == 0; }

    // "invalid", "indefinite", "+inf", "-inf" or "value/timescale", for messages and test output.
    std::string description() const;

private:
    static constexpr MediaTime special(Kind kind) {
        MediaTime t;
        t.kind_ = kind;
        return t;
    }

    std::int64_t value_ = 0;
    std::int32_t timescale_ = 0;
    Kind kind_ = Kind::invalid;
};

MediaTime min(const MediaTime& a, const MediaTime& b);
MediaTime max(const MediaTime& a, const MediaTime& b);

// A span of media time: a start and a duration. Invalid when either is invalid or the duration is
// negative; empty when the duration is zero.
struct TimeRange {
    MediaTime start;
    MediaTime duration;

    constexpr TimeRange() = default;
    constexpr TimeRange(MediaTime start, MediaTime duration) : start(start), duration(duration) {}
    static TimeRange fromStartEnd(const MediaTime& start, const MediaTime& end);
    static constexpr TimeRange zero() { return {MediaTime::zero(), MediaTime::zero()}; }

    MediaTime end() const { return start + duration; }
    bool isValid() const;
    bool isEmpty() const { return isValid() && duration == MediaTime::zero(); }
    // start <= t < end.
    bool contains(const MediaTime& t) const;

    // The part both ranges cover. Ranges that do not overlap give an empty range at the later
    // start; an invalid operand gives an invalid range.
    TimeRange intersection(const TimeRange& other) const;

    friend bool operator==(const TimeRange& a, const TimeRange& b) {
        return a.start == b.start && a.duration == b.duration;
    }

    std::string description() const;
};

}  // namespace cvl
