/*
 * Checks how recorded clicks become automatic zoom segments. Clicks close in time form a group,
 * each group is widened before and after, brought up to a minimum length and kept inside the
 * recording, and zooms that end up too near each other are merged. Worked examples pin the times,
 * further tests pin the focus point, the independence from input order and the effect of custom
 * options, and a random run checks the rules that must hold for whatever clicks arrive.
 */
#include "motion/AutoZoom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace cvl {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Defaults to a left click in the middle of the frame, so tests about timing need give only the
// time.
ClickEvent click(double t, double x = 0.5, double y = 0.5, bool right = false) {
    ClickEvent c;
    c.t = t;
    c.x = x;
    c.y = y;
    c.right = right;
    return c;
}

// Holds the expected times alone; scale and flags are the same for every worked example.
struct Span {
    double start;
    double end;
};

TEST(AutoZoom, WorkedExamples) {
    struct Case {
        const char* what;
        double duration;
        std::vector<ClickEvent> clicks;
        std::vector<Span> expected;
    };
    // With the default options a lone click at 5 gives 5 - 0.6 = 4.4 to 5 + 1.6 = 6.6. A click at
    // 9.9 in a 10 s recording would start at 9.3, leaving 0.7 s; reaching the minimum of 1.8 s
    // means moving the start back to 8.2. A 1 s recording keeps a zoom below that minimum because
    // no more room exists.
    const Case cases[] = {
        {"one click", 20, {click(5.0)}, {{4.4, 6.6}}},
        {"one group 1.9 s apart", 20, {click(1.0), click(2.9)}, {{0.4, 4.5}}},
        {"two groups merged", 20, {click(1.0), click(3.5)}, {{0.4, 5.1}}},
        {"two zooms 0.8 s apart stay two", 20, {click(1.0), click(4.8)}, {{0.4, 2.6}, {4.2, 6.4}}},
        {"start raised to 0, lengthened", 20, {click(0.1)}, {{0, 1.8}}},
        {"moved back to end at the duration", 10, {click(9.9)}, {{8.2, 10}}},
        {"short recording", 1.0, {click(0.5)}, {{0, 1.0}}},
        {"too short to keep", 0.15, {click(0.1)}, {}},
        {"clicks outside ignored", 10, {click(-0.1), click(10.1), click(nan), click(inf), click(-inf)}, {}},
        {"right clicks count", 20, {click(5.0, 0.5, 0.5, true)}, {{4.4, 6.6}}},
        {"no duration", 0, {click(0)}, {}},
        {"negative duration", -1, {click(0)}, {}},
        {"NaN duration", nan, {click(0)}, {}},
        {"click at the duration", 10, {click(10)}, {{8.2, 10}}},
        {"no clicks", 10, {}, {}},
    };
    for (const Case& c : cases) {
        // The boolean argument comes back as the follow flag of each zoom.
        const std::vector<ZoomSegment> zooms = AutoZoom::segments(c.clicks, c.duration, true, AutoZoom::Options{});
        // Must stop here on a mismatch, because the loop uses one index for both lists.
        ASSERT_EQ(zooms.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < zooms.size(); ++i) {
            EXPECT_NEAR(zooms[i].start, c.expected[i].start, 1e-9) << c.what;
            EXPECT_NEAR(zooms[i].end, c.expected[i].end, 1e-9) << c.what;
            EXPECT_EQ(zooms[i].scale, 2.0) << c.what;
            EXPECT_TRUE(zooms[i].isAuto) << c.what;
            EXPECT_TRUE(zooms[i].follow) << c.what;
        }
    }
}

TEST(AutoZoom, FocusIsTheGroupMeanAndMergesTakeTheMidpoint) {
    // One group: the mean.
    auto zooms =
        AutoZoom::segments(std::vector{click(1.0, 0.2, 0.4), click(2.9, 0.6, 0.8)}, 20, false, AutoZoom::Options{});
    // The clicks are 1.9 s apart, near enough to share a group, so no merge takes part in this
    // focus.
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_NEAR(zooms[0].focus.x, 0.4, 1e-12);
    EXPECT_NEAR(zooms[0].focus.y, 0.6, 1e-12);
    EXPECT_FALSE(zooms[0].follow);

    // Three groups 2.5 s apart merge into one; each merge takes the midpoint, so the latest group
    // weighs half: ((0 + 0.4)/2 + 1)/2 = 0.6.
    zooms = AutoZoom::segments(std::vector{click(1.0, 0.0, 1.0), click(3.5, 0.4, 0.6), click(6.0, 1.0, 0.0)}, 20, true,
                               AutoZoom::Options{});
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_NEAR(zooms[0].start, 0.4, 1e-12);
    // Last click plus lead-out, 6 + 1.6. The separate zooms 0.4...2.6, 2.9...5.1 and 5.4...7.6 lie
    // 0.3 s apart, which is close enough to merge.
    EXPECT_NEAR(zooms[0].end, 7.6, 1e-12);
    EXPECT_NEAR(zooms[0].focus.x, 0.6, 1e-12);
    // The same rule in y: ((1 + 0.6)/2 + 0)/2 = 0.4, where a plain mean of the three would give
    // about 0.53.
    EXPECT_NEAR(zooms[0].focus.y, 0.4, 1e-12);

    // Outside 0...1 is clamped, not a number becomes 0.
    zooms = AutoZoom::segments(std::vector{click(5, 1.5, nan)}, 20, true, AutoZoom::Options{});
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_EQ(zooms[0].focus, (NPoint{1.0, 0.0}));
}

TEST(AutoZoom, InputOrderDoesNotMatter) {
    // Two clicks share t = 6 but differ in position, so they fall into one group; they keep their
    // relative order in the shuffled copy.
    const std::vector sorted{click(1, 0.1, 0.1), click(2, 0.2, 0.3), click(6, 0.9, 0.9), click(6, 0.1, 0.2),
                             click(12, 0.5, 0.5)};
    std::vector shuffled{sorted[4], sorted[2], sorted[0], sorted[3], sorted[1]};
    const auto a = AutoZoom::segments(sorted, 20, true, AutoZoom::Options{});
    const auto b = AutoZoom::segments(shuffled, 20, true, AutoZoom::Options{});
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Compared without tolerance: both orders must lead to bit-identical arithmetic.
        EXPECT_EQ(a[i].start, b[i].start);
        EXPECT_EQ(a[i].end, b[i].end);
        EXPECT_EQ(a[i].focus, b[i].focus);
    }
}

TEST(AutoZoom, OptionsAreHonoured) {
    const AutoZoom::Options options{
        .groupGap = 0.5, .leadIn = 1, .leadOut = 1, .minLength = 3, .mergeGap = 0, .scale = 3.5};
    const auto zooms = AutoZoom::segments(std::vector{click(5), click(6), click(9)}, 30, false, options);
    // Three groups (1 s apart > 0.5 s). {5}: 4..6 lengthened to 4..7; {6}: 5..8 starts before 7 and
    // merges, end 8; {9}: 8..11 starts exactly 0 s after, which is not less than the merge gap.
    ASSERT_EQ(zooms.size(), 2u);
    EXPECT_NEAR(zooms[0].start, 4, 1e-12);
    EXPECT_NEAR(zooms[0].end, 8, 1e-12);
    EXPECT_NEAR(zooms[1].start, 8, 1e-12);
    // 9 + 1 = 10 would make the zoom 2 s long, so the minimum of 3 s moves the end to 11.
    EXPECT_NEAR(zooms[1].end, 11, 1e-12);
    for (const ZoomSegment& z : zooms) EXPECT_EQ(z.scale, 3.5);
}

TEST(AutoZoom, RandomClicksGiveOrderedDisjointZoomsInsideTheRecording) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(7);
    // Reaches 1 s beyond both ends of the 60 s recording, so that some clicks have to be ignored.
    std::uniform_real_distribution<double> time(-1, 61);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int round = 0; round < 200; ++round) {
        std::vector<ClickEvent> clicks;
        // 0 to 29 clicks, so empty input can come up too.
        const int count = static_cast<int>(random() % 30);
        for (int i = 0; i < count; ++i) clicks.push_back(click(time(random), unit(random), unit(random)));
        const auto zooms = AutoZoom::segments(clicks, 60, true, AutoZoom::Options{});
        std::set<UUID> ids;
        for (std::size_t i = 0; i < zooms.size(); ++i) {
            const ZoomSegment& z = zooms[i];
            ASSERT_GE(z.start, 0);
            ASSERT_LE(z.end, 60);
            // Strictly longer: a zoom of exactly minKeptLength would fail.
            ASSERT_GT(z.end - z.start, AutoZoom::minKeptLength);
            ASSERT_TRUE(z.focus.x >= 0 && z.focus.x <= 1 && z.focus.y >= 0 && z.focus.y <= 1);
            if (i > 0) {
                // Zooms closer than the default merge gap should already be one; the small
                // allowance covers rounding in the subtraction.
                ASSERT_GE(z.start - zooms[i - 1].end, 0.8 - 1e-12) << round;
            }
            ids.insert(z.id);
        }
        // A set drops duplicates, so the sizes agree only if each zoom of the round has its own
        // id.
        ASSERT_EQ(ids.size(), zooms.size());
    }
}

}  // namespace
}  // namespace cvl
