/*
 * Checks the rational time type, a 64-bit value over a 32-bit timescale with extra kinds for
 * invalid, indefinite and the two infinities, and the ranges built from it. The tests go from
 * conversion and exact arithmetic through ordering and rounding to range intersection. Many are
 * tables of cases, and the special kinds are followed through the operations, since a caller may
 * pass them in anywhere an ordinary time is accepted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/MediaTime.h"

namespace cvl {
namespace {

const MediaTime kInvalid = MediaTime::invalid();
const MediaTime kIndef = MediaTime::indefinite();
const MediaTime kPosInf = MediaTime::positiveInfinity();
const MediaTime kNegInf = MediaTime::negativeInfinity();

// The value is seconds times timescale, rounded to the nearest tick: 0.00008 x 6000 is 0.48 and
// becomes 0, while 0.0001 x 6000 is 0.6 and becomes 1.
TEST(MediaTime, FromSecondsRoundsToThePreferredTimescale) {
    struct Case {
        double seconds;
        std::int32_t timescale;
        std::int64_t value;
        std::int32_t wantScale;
    } cases[] = {
        {1.0, 6000, 6000, 6000},     {2.5, 600, 1500, 600},
        {1.0 / 3, 6000, 2000, 6000}, {0.00008, 6000, 0, 6000},  // below half a tick
        {0.0001, 6000, 1, 6000},     {-1.25, 600, -750, 600},
        {1e18, 6000, 0, 0},  // too large for 64 bits at 6000: the timescale gives way
    };
    for (const auto& c : cases) {
        const MediaTime t = MediaTime::fromSeconds(c.seconds, c.timescale);
        // A wanted scale of 0 marks the case whose exact timescale is left open. 1e18 seconds at
        // 6000 would need the value 6e21, far above the 64-bit limit of about 9.2e18, so the
        // timescale has to drop to 9 or less. Only the size of the result is compared then.
        if (c.wantScale == 0) {
            EXPECT_TRUE(t.isNumeric());
            EXPECT_LT(t.timescale(), c.timescale);
            EXPECT_NEAR(t.seconds() / c.seconds, 1.0, 1e-9);
            continue;
        }
        EXPECT_EQ(t.value(), c.value) << c.seconds;
        EXPECT_EQ(t.timescale(), c.wantScale) << c.seconds;
    }
    EXPECT_FALSE(MediaTime::fromSeconds(std::nan(""), 600).isValid());
    EXPECT_TRUE(MediaTime::fromSeconds(INFINITY, 600).isPositiveInfinity());
    EXPECT_TRUE(MediaTime::fromSeconds(-INFINITY, 600).isNegativeInfinity());
    // A timescale of zero would mean a division by zero, so such a time counts as invalid.
    EXPECT_FALSE(MediaTime(5, 0).isValid());
}

TEST(MediaTime, ArithmeticIsExactAcrossTimescales) {
    // 1/3 + 1/3 + 1/3 at timescale 3 is exactly 1; 1/600 + 1/6000 at their common multiple.
    EXPECT_EQ(MediaTime(1, 3) + MediaTime(1, 3) + MediaTime(1, 3), MediaTime(1, 1));
    // The common multiple of 600 and 6000 is 6000, so the sum is 10/6000 + 1/6000 = 11/6000. Value
    // and timescale are checked separately because equality alone would also accept an unreduced
    // or rescaled form.
    const MediaTime sum = MediaTime(1, 600) + MediaTime(1, 6000);
    EXPECT_EQ(sum.value(), 11);
    EXPECT_EQ(sum.timescale(), 6000);
    // 1/60 is 1500/90000, which gives 1501/90000 with the one tick added.
    EXPECT_EQ(MediaTime(1, 60) + MediaTime(1, 90000), MediaTime(1501, 90000));
    EXPECT_EQ(MediaTime(10, 1) - MediaTime(1, 60), MediaTime(599, 60));
    EXPECT_EQ(MediaTime(7, 48000) - MediaTime(7, 48000), MediaTime::zero());
    // Timescales whose common multiple does not fit 32 bits: rounded at the larger one.
    const MediaTime odd = MediaTime(1, 1000003) + MediaTime(1, 999983);
    EXPECT_EQ(odd.timescale(), 1000003);
    // One tick at this timescale is about a millionth of a second, so the tolerance allows for the
    // rounding that cannot be avoided here.
    EXPECT_NEAR(odd.seconds(), 1.0 / 1000003 + 1.0 / 999983, 1e-6);
    // Sums beyond 64 bits saturate to infinity instead of wrapping.
    EXPECT_TRUE((MediaTime(std::numeric_limits<std::int64_t>::max(), 1) + MediaTime(1, 1)).isPositiveInfinity());
}

// The table fixes which kind wins in a sum: invalid beats a number on either side, an infinity
// beats both numbers and indefinite, and opposite infinities have no meaningful sum and give
// invalid.
TEST(MediaTime, SpecialValuesPropagate) {
    const MediaTime one(1, 1);
    struct Case {
        MediaTime a, b, sum;
    } cases[] = {
        {kInvalid, one, kInvalid},   {one, kInvalid, kInvalid},  {kIndef, one, kIndef},
        {kPosInf, one, kPosInf},     {one, kNegInf, kNegInf},    {kPosInf, kNegInf, kInvalid},
        {kPosInf, kPosInf, kPosInf}, {kPosInf, kIndef, kPosInf},
    };
    for (const auto& c : cases) {
        const MediaTime s = c.a + c.b;
        // Only the kinds are compared, because a special value has no number that would have to
        // match.
        EXPECT_EQ(s.kind(), c.sum.kind()) << c.a.description() << " + " << c.b.description();
    }
    EXPECT_TRUE((one - kPosInf).isNegativeInfinity());
    // Kinds without a number turn into NaN in seconds, so arithmetic on doubles carries the gap on
    // instead of taking it for time zero.
    EXPECT_TRUE(std::isnan(kInvalid.seconds()));
    EXPECT_TRUE(std::isnan(kIndef.seconds()));
    EXPECT_EQ(kPosInf.seconds(), INFINITY);
}

TEST(MediaTime, OrderingComparesValuesNotRepresentations) {
    EXPECT_EQ(MediaTime(1, 2), MediaTime(300, 600));
    EXPECT_LT(MediaTime(299, 600), MediaTime(1, 2));
    // Guards the sign when fractions are compared: -1/3 is the greater one although 1/3 is less
    // than 1/2.
    EXPECT_GT(MediaTime(-1, 3), MediaTime(-1, 2));
    // -inf < numbers < indefinite < +inf < invalid
    const MediaTime order[] = {kNegInf, MediaTime(-5, 1), MediaTime(1, 1000), MediaTime(7, 1), kIndef,
                               kPosInf, kInvalid};
    // Each neighbour is compared in both directions, so an operator that answered true both ways
    // would fail as well.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        EXPECT_LT(order[i], order[i + 1]) << i;
        EXPECT_FALSE(order[i + 1] < order[i]) << i;
    }
    // Invalid equals itself, unlike a floating-point NaN, and a default-constructed time is
    // invalid, not zero.
    EXPECT_EQ(kInvalid, MediaTime());
    EXPECT_EQ(min(MediaTime(3, 1), MediaTime(5, 2)), MediaTime(5, 2));
    EXPECT_EQ(max(MediaTime(3, 1), kPosInf), kPosInf);
    // Large values that would overflow a 64-bit cross product still order correctly.
    EXPECT_LT(MediaTime(std::numeric_limits<std::int64_t>::max() - 1, 1000000007),
              MediaTime(std::numeric_limits<std::int64_t>::max(), 1000000007));
}

TEST(MediaTime, MultiplicationAndScaleConversionRoundToNearest) {
    // 24000 ticks x 0.5 are 12000 ticks, or 2 s. The next check makes sure that the timescale
    // stays at 6000 and is not reduced.
    EXPECT_EQ(MediaTime(4 * 6000, 6000) * 0.5, MediaTime(2, 1));
    EXPECT_EQ((MediaTime(4 * 6000, 6000) * 0.5).timescale(), 6000);
    EXPECT_EQ(MediaTime(1, 6000) * 0.4, MediaTime::zero());
    EXPECT_EQ(MediaTime(1, 6000) * 0.5, MediaTime(1, 6000));  // halves away from zero
    EXPECT_EQ(MediaTime(-1, 6000) * 0.5, MediaTime(-1, 6000));
    EXPECT_FALSE((MediaTime(3, 1) * std::nan("")).isValid());
    EXPECT_TRUE((kIndef * 2.0).isIndefinite());
    // A negative factor turns the sign of an infinity, as it does for a number.
    EXPECT_TRUE((kPosInf * -1.0).isNegativeInfinity());

    EXPECT_EQ(MediaTime(1, 3).convertScale(600), MediaTime(200, 600));
    // 1/7 s at ten ticks a second is 1.43 ticks and rounds down to 1.
    EXPECT_EQ(MediaTime(1, 7).convertScale(10).value(), 1);
    // -1/4 s at two ticks a second is exactly -0.5 ticks. Halves go away from zero here too, so
    // the result is -1 and not 0.
    EXPECT_EQ(MediaTime(-1, 4).convertScale(2).value(), -1);
    EXPECT_TRUE(kIndef.convertScale(600).isIndefinite());
}

TEST(TimeRange, IntersectionContainmentAndValidity) {
    // Takes a start and an end in seconds, whereas the expected columns of the table hold a start
    // and a duration.
    const auto r = [](double s, double e) {
        return TimeRange::fromStartEnd(MediaTime::fromSeconds(s, 6000), MediaTime::fromSeconds(e, 6000));
    };
    struct Case {
        TimeRange a, b;
        double start, duration;
    } cases[] = {
        {r(1, 5), r(0, 3), 1, 2},  // overlap at the front
        {r(1, 5), r(2, 3), 2, 1},  // inside
        {r(1, 5), r(5, 9), 5, 0},  // touching: empty at the later start
        {r(1, 5), r(7, 9), 7, 0},  // apart: empty at the later start
        {r(0, 10.2), r(1, 5), 1, 4},
    };
    for (const auto& c : cases) {
        // The intersection runs from the later start to the earlier end: [1, 5) with [0, 3) gives
        // start 1 and duration 2. For [1, 5) and [7, 9) the earlier end, 5, lies before the start,
        // 7, so the duration is held at 0 instead of becoming -2 and the range stays valid.
        const TimeRange i = c.a.intersection(c.b);
        EXPECT_TRUE(i.isValid());
        EXPECT_DOUBLE_EQ(i.start.seconds(), c.start) << c.a.description() << " ∩ " << c.b.description();
        EXPECT_DOUBLE_EQ(i.duration.seconds(), c.duration) << c.a.description() << " ∩ " << c.b.description();
        // Swapping the two ranges must not change the result.
        EXPECT_EQ(i, c.b.intersection(c.a));
    }
    // Ranges are half open: the start belongs to the range and the end does not, so two ranges
    // that touch share no instant.
    EXPECT_TRUE(r(1, 5).contains(MediaTime(1, 1)));
    EXPECT_FALSE(r(1, 5).contains(MediaTime(5, 1)));
    EXPECT_FALSE(TimeRange().isValid());
    EXPECT_FALSE(TimeRange(MediaTime(1, 1), MediaTime(-1, 1)).isValid());
    // An invalid operand makes the result invalid, which tells it apart from the valid but empty
    // range that two separate ranges give.
    EXPECT_FALSE(r(1, 5).intersection(TimeRange()).isValid());
    EXPECT_TRUE(TimeRange::zero().isEmpty());
    // An infinite duration stands for a range without an end, so the intersection is bounded by
    // the other range alone.
    EXPECT_EQ(TimeRange(MediaTime(2, 1), kPosInf).intersection(r(3, 4)), r(3, 4));
}

}  // namespace
}  // namespace cvl
