#include "motion/SmoothPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace cvl {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A target that jumps from x = 0 to x = 1 right after the start and then holds until `until`.
std::vector<CursorSample> stepTarget(double until) { return {{0, 0, 0}, {1e-9, 1, 1}, {until, 1, 1}}; }

TEST(SmoothPathRaw, InterpolatesClampsAndPicksTheLaterOfEqualTimes) {
    const std::vector<CursorSample> samples{{1, 0.1, 0.2}, {2, 0.3, 0.6}, {2, 0.9, 0.9}, {4, 0.5, -0.5}};
    struct Case {
        double at;
        NPoint expected;
    };
    const Case cases[] = {
        {-5, {0.1, 0.2}},   // before the first sample
        {1, {0.1, 0.2}},    // exactly the first
        {1.5, {0.2, 0.4}},  // halfway between the first two
        {2, {0.9, 0.9}},    // equal times: the later sample
        {3, {0.7, 0.2}},    // halfway from the later one to the last
        {4, {0.5, -0.5}},   // the last, coordinates outside 0...1 kept
        {100, {0.5, -0.5}},
    };
    for (const Case& c : cases) {
        const std::optional<NPoint> p = SmoothPath::raw(samples, c.at);
        ASSERT_TRUE(p) << c.at;
        EXPECT_NEAR(p->x, c.expected.x, 1e-12) << c.at;
        EXPECT_NEAR(p->y, c.expected.y, 1e-12) << c.at;
    }
    EXPECT_FALSE(SmoothPath::raw({}, 1.0));
}

TEST(SmoothPathMake, NoUsableSampleGivesNoPath) {
    EXPECT_FALSE(SmoothPath::make({}, 100, 1));
    const std::vector<CursorSample> unusable{{nan, 0.5, 0.5}, {1, nan, 0.5}, {2, 0.5, inf}, {-inf, 0, 0}};
    EXPECT_FALSE(SmoothPath::make(unusable, 100, 1));
}

TEST(SmoothPathMake, StepAndPointCountFollowTheSpan) {
    struct Case {
        double span;
        double step;
        std::size_t points;
    };
    const Case cases[] = {
        {0, SmoothPath::fineStep, 2},  // a single usable sample
        {1, SmoothPath::fineStep, 122},
        {1800, SmoothPath::fineStep, 216'002},     // exactly half an hour keeps the fine step
        {1800.5, SmoothPath::coarseStep, 54'017},  // just above switches to 1/30 s
        {3600, SmoothPath::coarseStep, 108'002},
        {1e6, SmoothPath::coarseStep, 2'000'002},  // capped
    };
    for (const Case& c : cases) {
        std::vector<CursorSample> samples{{10, 0.25, 0.75}};
        if (c.span > 0) samples.push_back({10 + c.span, 0.5, 0.5});
        const std::optional<SmoothPath> path = SmoothPath::make(samples, 0, 1);
        ASSERT_TRUE(path) << c.span;
        EXPECT_EQ(path->start(), 10) << c.span;
        EXPECT_EQ(path->step(), c.step) << c.span;
        EXPECT_EQ(path->size(), c.points) << c.span;
        EXPECT_EQ(path->xs().size(), path->ys().size());
        EXPECT_EQ(path->xs()[0], 0.25);
        EXPECT_EQ(path->ys()[0], 0.75);
    }
}

TEST(SmoothPathMake, SingleSampleGivesTwoPointsAtIt) {
    const std::vector<CursorSample> one{{3, 1.2, -0.1}};
    for (double k : {0.0, 10.0, 900.0}) {
        const std::optional<SmoothPath> path = SmoothPath::make(one, k, 1);
        ASSERT_TRUE(path);
        ASSERT_EQ(path->size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(path->xs()[i], 1.2);
            EXPECT_EQ(path->ys()[i], -0.1);
        }
    }
}

TEST(SmoothPathMake, NoStiffnessResamplesTheRawSamples) {
    const std::vector<CursorSample> samples{{0.5, 0.1, 0.9}, {0.8, 0.7, 0.2}, {1.3, 0.4, 0.4}, {2.0, 1.5, -0.3}};
    for (double k : {0.0, -50.0, nan, inf, 1e30}) {
        const std::optional<SmoothPath> path = SmoothPath::make(samples, k, 1);
        ASSERT_TRUE(path);
        for (std::size_t i = 0; i < path->size(); ++i) {
            const NPoint raw = *SmoothPath::raw(samples, path->start() + static_cast<double>(i) * path->step());
            ASSERT_EQ(path->xs()[i], raw.x) << i;
            ASSERT_EQ(path->ys()[i], raw.y) << i;
        }
    }
}

TEST(SmoothPathMake, SubstepsPerPoint) {
    struct Case {
        double k;
        double step;
        std::size_t substeps;
    };
    const Case cases[] = {
        {900, SmoothPath::fineStep, 1},   {900, SmoothPath::coarseStep, 4},
        {10, SmoothPath::fineStep, 1},    {10, SmoothPath::coarseStep, 1},
        {139, SmoothPath::fineStep, 1},   {139, SmoothPath::coarseStep, 2},
        {0, SmoothPath::fineStep, 1},     {-4, SmoothPath::coarseStep, 1},
        {nan, SmoothPath::coarseStep, 1}, {3600, SmoothPath::fineStep, 2},
        {inf, SmoothPath::fineStep, 0},   {1e30, SmoothPath::fineStep, 0},  // beyond the substep bound
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SmoothPath::substepsPerPoint(c.k, c.step), c.substeps) << c.k << " " << c.step;
    }
}

TEST(SmoothPathMake, VelocityIsUpdatedBeforePosition) {
    // k = 900, critically damped (c = 60), one substep of 1/120 s per point, target 1 from point 1.
    const std::optional<SmoothPath> path = SmoothPath::make(stepTarget(5), 900, 1);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->xs()[0], 0);
    // V = 900/120 = 7.5, P = 7.5/120.
    EXPECT_NEAR(path->xs()[1], 0.0625, 1e-12);
    // V = 7.5 + (900 * 0.9375 - 60 * 7.5)/120 = 10.78125, P = 0.0625 + 10.78125/120.
    EXPECT_NEAR(path->xs()[2], 0.15234375, 1e-12);
    EXPECT_EQ(path->xs()[2], path->ys()[2]);
}

TEST(SmoothPathMake, CriticallyDampedSpringFollowsWithoutOvershoot) {
    for (double k : {10.0, 138.97382107431537, 900.0}) {
        const std::optional<SmoothPath> path = SmoothPath::make(stepTarget(20), k, 1);
        ASSERT_TRUE(path);
        double previous = 0;
        for (std::size_t i = 0; i < path->size(); ++i) {
            const double x = path->xs()[i];
            ASSERT_LE(x, 1.0) << k << " " << i;
            ASSERT_GE(x, previous) << k << " " << i;
            previous = x;
        }
        EXPECT_NEAR(path->xs().back(), 1.0, 1e-6) << k;
    }
    // A stiffer spring lags less.
    const auto soft = SmoothPath::make(stepTarget(20), 10, 1);
    const auto stiff = SmoothPath::make(stepTarget(20), 900, 1);
    EXPECT_LT(soft->position(0.2)->x, stiff->position(0.2)->x);
}

TEST(SmoothPathMake, ArrivesExactlyAtATargetThatStops) {
    // A spring on its own only approaches; the path must take the target's very value soon after
    // the remaining distance is invisible, with a last step under restDistance, and then hold it,
    // at the fine and at the coarse step.
    for (double k : {10.0, 138.97382107431537, 900.0}) {
        for (double until : {20.0, 1801.0}) {
            SCOPED_TRACE(testing::Message() << "k " << k << " until " << until);
            const std::optional<SmoothPath> path = SmoothPath::make(stepTarget(until), k, 1);
            ASSERT_TRUE(path);
            const std::span<const double> xs = path->xs();
            std::size_t arrival = xs.size();
            while (arrival > 0 && xs[arrival - 1] == 1.0) --arrival;
            ASSERT_LT(arrival, xs.size());
            ASSERT_GT(arrival, 2u);
            // The spring's distance (1 + w t) e^(-w t) and speed fall below the rest limits near
            // w t = 15 (the explicit integration lags a little behind the exact spring).
            EXPECT_LE(double(arrival) * path->step(), 20 / std::sqrt(k));
            // The arrival adds less than restDistance to the step the spring was making.
            EXPECT_LT(1.0 - xs[arrival - 1], xs[arrival - 1] - xs[arrival - 2] + SmoothPath::restDistance);
            EXPECT_TRUE(std::ranges::equal(path->xs(), path->ys()));
        }
    }

    // A target that moves again is followed again, and arrives again.
    const std::vector<CursorSample> twice{{0, 0, 0}, {1e-9, 1, 1}, {5, 1, 1}, {5 + 1e-9, 0.5, 0.5}, {20, 0.5, 0.5}};
    const std::optional<SmoothPath> path = SmoothPath::make(twice, 139, 1);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->position(4.9)->x, 1.0);
    EXPECT_GT(path->position(5.1)->x, 0.6);
    EXPECT_LT(path->position(5.1)->x, 0.99);
    EXPECT_EQ(path->position(19)->x, 0.5);
}

TEST(SmoothPathMake, CoarseStepSplitsEachPointIntoSubsteps) {
    // Stiffness 900 takes 4 substeps of 1/120 s per 1/30 s point; while the target holds still
    // these must land exactly where 4 fine points (one substep each) land.
    const auto coarse = SmoothPath::make(stepTarget(1801), 900, 1);
    const auto fine = SmoothPath::make(stepTarget(10), 900, 1);
    ASSERT_TRUE(coarse && fine);
    ASSERT_EQ(coarse->step(), SmoothPath::coarseStep);
    for (std::size_t j = 0; j < 60; ++j) ASSERT_EQ(coarse->xs()[j], fine->xs()[j * 4]) << j;
}

TEST(SmoothPathMake, SampleOrderAndUnusableSamplesDoNotMatter) {
    const std::vector<CursorSample> sorted{{0, 0.1, 0.1}, {0.3, 0.8, 0.2}, {0.4, 0.6, 0.9}, {1.1, 0.2, 0.5}};
    const std::vector<CursorSample> shuffled{{0.4, 0.6, 0.9}, {0.2, nan, 0.3}, {1.1, 0.2, 0.5},
                                             {0, 0.1, 0.1},   {nan, 0.9, 0.9}, {0.3, 0.8, 0.2}};
    const auto a = SmoothPath::make(sorted, 139, 1);
    const auto b = SmoothPath::make(shuffled, 139, 1);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->start(), b->start());
    EXPECT_TRUE(std::ranges::equal(a->xs(), b->xs()));
    EXPECT_TRUE(std::ranges::equal(a->ys(), b->ys()));
}

TEST(SmoothPathPosition, IndexesAndInterpolatesThePoints) {
    const std::vector<CursorSample> samples{{2, 0, 1}, {3, 1, 0}};
    const auto path = SmoothPath::make(samples, 0, 1);
    ASSERT_TRUE(path);
    const double step = path->step();
    struct Case {
        double at;
        double x;
    };
    const Case cases[] = {
        {-1e300, 0},
        {0, 0},
        {2, 0},                            // before start: the first point
        {2 + 10 * step, 10 * step},        // on a point
        {2 + 10.25 * step, 10.25 * step},  // between two points
        {2.5, 0.5},
        {3, 1},
        {3.5, 1},
        {1e300, 1},  // past the end: the last point
    };
    for (const Case& c : cases) {
        const std::optional<NPoint> p = path->position(c.at);
        ASSERT_TRUE(p) << c.at;
        EXPECT_NEAR(p->x, c.x, 1e-12) << c.at;
        EXPECT_NEAR(p->y, 1 - c.x, 1e-12) << c.at;
    }
    for (double bad : {nan, inf, -inf}) EXPECT_FALSE(path->position(bad));
}

TEST(SmoothPathPosition, CopiesReadTheSamePoints) {
    const auto path = SmoothPath::make(stepTarget(2), 139, 1);
    ASSERT_TRUE(path);
    const SmoothPath copy = *path;
    EXPECT_EQ(copy.xs().data(), path->xs().data());
    EXPECT_EQ(copy.position(0.5)->x, path->position(0.5)->x);
}

}  // namespace
}  // namespace cvl
