/*
 * Checks how a recording's duration, trim, cuts and speed spans turn into a list of pieces, and
 * how times travel through those pieces in both directions. A table of edits drives one
 * parameterised test of the built pieces and totals, then a fixed edit list serves the two mapping
 * tests, and a longer one checks that they undo each other. The last two tests call the static
 * range helpers directly. A piece reads as start, end, factor, outStart: the first two in
 * recording time, the last in output time.
 */
#include "model/Timeline.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace cvl {
namespace {

// Only ever an input here: NaN is unequal to itself, so an expected NaN could never match.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using Piece = Timeline::Piece;

// The table fills this by position, so reordering fields silently shifts the values of its rows.
struct BuildCase {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // or underscores.
    const char* name;
    double duration;
    double trimStart;
    // Empty, NaN and infinity all leave the end at the recording's duration.
    std::optional<double> trimEnd;
    std::vector<Timeline::Range> cuts;
    std::vector<SpeedSpan> speeds;  // id is irrelevant here
    std::vector<Piece> pieces;
    // Sum of (end - start) / factor over the pieces. OverlappingSpeedSpans gives 1 + 4/2 + 2/4 + 3
    // = 6.5.
    double total;
    // Length before edits, so trimming leaves it at 10; a NaN, infinite or negative duration
    // counts as 0.
    double sourceDuration;
};

// Passes the factor on unchanged, so limiting it to 0.25...16 is left to Timeline.
SpeedSpan speed(double start, double end, double factor) { return SpeedSpan{UUID::random(), start, end, factor}; }

EditSettings settings(const BuildCase& c) {
    EditSettings e;
    e.trimStart = c.trimStart;
    e.trimEnd = c.trimEnd;
    // Backwards and NaN ranges are copied as they are, because the table expects Timeline itself
    // to ignore them.
    for (const auto& r : c.cuts) e.cuts.push_back(TimeSpan{UUID::random(), r.start, r.end});
    e.speeds = c.speeds;
    return e;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BuildCase.
void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }

class TimelineBuild : public testing::TestWithParam<BuildCase> {};

TEST_P(TimelineBuild, Pieces) {
    const BuildCase& c = GetParam();
    const Timeline timeline(c.duration, settings(c));
    EXPECT_EQ(timeline.pieces(), c.pieces);
    // The total adds up quotients, so a few units of rounding in the last place are accepted.
    EXPECT_DOUBLE_EQ(timeline.outputDuration(), c.total);
    EXPECT_EQ(timeline.sourceDuration(), c.sourceDuration);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, TimelineBuild, testing::Values(
    BuildCase{"NoEdits", 10, 0, {}, {}, {}, {{0, 10, 1, 0}}, 10, 10},
    BuildCase{"Trimmed", 10, 2, 8, {}, {}, {{2, 8, 1, 0}}, 6, 10},
    BuildCase{"TrimEndBeforeStart", 10, 3, 1, {}, {}, {}, 0, 10},
    BuildCase{"NegativeTrimStartInfiniteTrimEnd", 10, -5, inf, {}, {}, {{0, 10, 1, 0}}, 10, 10},
    BuildCase{"NaNTrimStartCountsAsZero", 10, nan, nan, {}, {}, {{0, 10, 1, 0}}, 10, 10},
    BuildCase{"TrimStartBeyondDuration", 10, 20, {}, {}, {}, {}, 0, 10},
    BuildCase{"NaNDuration", nan, 0, {}, {}, {}, {}, 0, 0},
    BuildCase{"InfiniteDuration", inf, 0, 5, {}, {}, {}, 0, 0},
    BuildCase{"NegativeDuration", -3, 0, {}, {}, {}, {}, 0, 0},
    BuildCase{"TouchingCutsMerge", 10, 0, {}, {{2, 4}, {4, 6}}, {}, {{0, 2, 1, 0}, {6, 10, 1, 2}}, 6, 10},
    BuildCase{"BackwardsAndNaNCutsIgnored", 10, 0, {}, {{5, 3}, {nan, 4}, {1, nan}, {7, 7}}, {}, {{0, 10, 1, 0}}, 10, 10},
    BuildCase{"OneSpeedSpan", 10, 0, {}, {}, {speed(2, 4, 2)}, {{0, 2, 1, 0}, {2, 4, 2, 2}, {4, 10, 1, 3}}, 9, 10},
    BuildCase{"OverlappingSpeedSpans", 10, 0, {}, {}, {speed(3, 7, 4), speed(1, 5, 2)},
              {{0, 1, 1, 0}, {1, 5, 2, 1}, {5, 7, 4, 3}, {7, 10, 1, 3.5}}, 6.5, 10},
    BuildCase{"SpeedSpanOverACut", 10, 0, {}, {{3, 5}}, {speed(2, 6, 2)},
              {{0, 2, 1, 0}, {2, 3, 2, 2}, {5, 6, 2, 2.5}, {6, 10, 1, 3}}, 7, 10},
    BuildCase{"FactorAboveSixteen", 10, 0, {}, {}, {speed(0, 8, 100)}, {{0, 8, 16, 0}, {8, 10, 1, 0.5}}, 2.5, 10},
    BuildCase{"FactorZero", 10, 0, {}, {}, {speed(0, 1, 0)}, {{0, 1, 0.25, 0}, {1, 10, 1, 4}}, 13, 10},
    BuildCase{"FactorNegative", 10, 0, {}, {}, {speed(0, 1, -3)}, {{0, 1, 0.25, 0}, {1, 10, 1, 4}}, 13, 10},
    BuildCase{"FactorTenth", 10, 0, {}, {}, {speed(0, 1, 0.1)}, {{0, 1, 0.25, 0}, {1, 10, 1, 4}}, 13, 10},
    BuildCase{"FactorInfiniteOrNaNLeftOut", 10, 0, {}, {}, {speed(1, 2, inf), speed(3, 4, nan)}, {{0, 10, 1, 0}}, 10, 10},
    BuildCase{"BackwardsSpeedSpanLeftOut", 10, 0, {}, {}, {speed(4, 2, 2), speed(nan, 2, 2)}, {{0, 10, 1, 0}}, 10, 10},
    BuildCase{"SpeedSpanSwallowedByEarlierOne", 10, 0, {}, {}, {speed(1, 6, 2), speed(2, 5, 4)},
              {{0, 1, 1, 0}, {1, 6, 2, 1}, {6, 10, 1, 3.5}}, 7.5, 10},
    BuildCase{"SpeedSpanReachingPastTrim", 10, 2, 8, {}, {speed(0, 4, 2)}, {{2, 4, 2, 0}, {4, 8, 1, 1}}, 5, 10},
    BuildCase{"SliverBeforeACutDropped", 10, 0, {}, {{0.01, 5}}, {}, {{5, 10, 1, 0}}, 5, 10},
    BuildCase{"PieceOfExactlyOneSixtiethKept", 1, 0, 1.0 / 60, {}, {}, {{0, 1.0 / 60, 1, 0}}, 1.0 / 60, 1},
    BuildCase{"CutsCoverEverything", 10, 0, {}, {{-1, 11}}, {}, {}, 0, 10}),
    [](const testing::TestParamInfo<BuildCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Timeline, DefaultIsEmpty) {
    const Timeline empty;
    EXPECT_TRUE(empty.pieces().empty());
    EXPECT_EQ(empty.outputDuration(), 0);
    EXPECT_EQ(empty.sourceTime(3), 0);
    EXPECT_EQ(empty.outputTimeClamped(3), 0);
    EditSettings e;
    // Trim end before trim start leaves no pieces although the duration of 10 is valid.
    e.trimStart = 3;
    e.trimEnd = 1;
    const Timeline none(10, e);
    for (double x : {-1.0, 0.0, 2.0, inf, nan}) EXPECT_EQ(none.sourceTime(x), 0);
}

// Pieces (0,2,1,0), (4,6,1,2), (6,8,2,4), (8,10,1,5): a cut at 2...4 and double speed at 6...8.
Timeline mappingExample() {
    EditSettings e;
    e.cuts = {TimeSpan{UUID::random(), 2, 4}};
    e.speeds = {SpeedSpan{UUID::random(), 6, 8, 2}};
    return Timeline(10, e);
}

TEST(Timeline, MapsOutputTimeToRecordingTime) {
    const Timeline t = mappingExample();
    // Stops the test on a mismatch, since the expected times below are worked out from exactly
    // these pieces.
    ASSERT_EQ(t.pieces(), (std::vector<Piece>{{0, 2, 1, 0}, {4, 6, 1, 2}, {6, 8, 2, 4}, {8, 10, 1, 5}}));
    // A boundary belongs to the later piece: output 2 gives 4, not 2. Inside the fast piece 4.5
    // gives 6 + 0.5 * 2 = 7. Finite times past the end stop at 10, but infinity gives 0.
    const std::pair<double, double> cases[] = {
        {1, 1},  {2, 4},    {3, 5},  {4, 6}, {4.5, 7}, {5, 8},    {6, 9},
        {7, 10}, {100, 10}, {-1, 0}, {0, 0}, {inf, 0}, {-inf, 0}, {nan, 0},
    };
    for (auto [output, source] : cases) EXPECT_EQ(t.sourceTime(output), source) << "output " << output;
}

TEST(Timeline, MapsRecordingTimeToOutputTime) {
    const Timeline t = mappingExample();
    // Times inside the cut collapse onto the output time where it was made, so 3 gives 2. In the
    // fast piece 7 gives 4 + 1/2 = 4.5. NaN lands on the end, 7, whereas sourceTime turns it into
    // 0.
    const std::pair<double, double> cases[] = {
        {0, 0}, {2, 2}, {3, 2}, {4, 2}, {7, 4.5}, {8, 5}, {10, 7}, {11, 7}, {-1, 0}, {nan, 7},
    };
    for (auto [source, output] : cases) EXPECT_EQ(t.outputTimeClamped(source), output) << "source " << source;
}

TEST(Timeline, OutputAndRecordingTimesRoundTripInsidePieces) {
    EditSettings e;
    e.trimStart = 0.5;
    e.cuts = {TimeSpan{UUID::random(), 3, 3.5}, TimeSpan{UUID::random(), 9, 12}};
    // One span speeds up and one slows down, so the output lasts 32 s although only 26 s of
    // recording remain.
    e.speeds = {SpeedSpan{UUID::random(), 1, 2.5, 3}, SpeedSpan{UUID::random(), 13, 20, 0.5}};
    const Timeline t(30, e);
    for (double out = 0.01; out < t.outputDuration(); out += 0.37) {
        const double source = t.sourceTime(out);
        EXPECT_NEAR(t.outputTimeClamped(source), out, 1e-9) << out;
    }
    // Pieces are contiguous in output time.
    for (std::size_t i = 1; i < t.pieces().size(); ++i) {
        const Piece& a = t.pieces()[i - 1];
        // The piece 13...20 at factor 0.5 starts at output 8 and lasts 14, so the next must start
        // at 22.
        EXPECT_DOUBLE_EQ(t.pieces()[i].outStart, a.outStart + (a.end - a.start) / a.factor);
        // Equal where only the speed changes, smaller where a cut lies between the two.
        EXPECT_LE(a.end, t.pieces()[i].start);
    }
}

TEST(Timeline, MergedRanges) {
    // Input may be unsorted. Touching and nested ranges join, while empty, backwards and
    // non-finite ones vanish: {0, inf} is dropped whole, not shortened.
    struct Case {
        std::vector<Timeline::Range> in, out;
    } cases[] = {
        {{{5, 6}, {1, 3}, {3, 4}}, {{1, 4}, {5, 6}}},
        {{{1, 2}, {1.5, 1.5}}, {{1, 2}}},
        {{{1, 5}, {2, 3}}, {{1, 5}}},
        {{{0, inf}, {nan, 1}, {2, 1}, {-inf, 0}}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Timeline::merged(c.in), c.out);
}

TEST(Timeline, SubtractedRanges) {
    struct Case {
        std::vector<Timeline::Range> ranges;
        // The window to subtract from; ranges may stick out of it or miss it entirely. With 6...7,
        // 1...2 and 1.5...3 taken from 0...10, the overlap acts as 1...3 and leaves 0...1, 3...6
        // and 7...10.
        double from, to;
        std::vector<Timeline::Range> out;
    } cases[] = {
        {{{2, 3}}, 0, 10, {{0, 2}, {3, 10}}},
        {{}, 4, 4, {}},
        {{}, 0, 5, {{0, 5}}},
        {{{-5, 1}, {9, 20}}, 0, 10, {{1, 9}}},
        {{{6, 7}, {1, 2}, {1.5, 3}}, 0, 10, {{0, 1}, {3, 6}, {7, 10}}},
        {{{12, 14}}, 0, 10, {{0, 10}}},
        {{{0, 10}}, 0, 10, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Timeline::subtract(c.ranges, c.from, c.to), c.out);
}

}  // namespace
}  // namespace cvl
