/*
 * Turns timed zoom segments into a track and compares the scale and window centre it gives at
 * chosen times with values worked out by hand. Positions are fractions of the frame, so a window
 * at scale s is 1/s wide and its centre must lie between 0.5/s and 1 - 0.5/s. A segment eases in
 * and out over 0.7 s, or over a third of its length when that is shorter, and holds in between.
 */
#include "motion/ZoomTrack.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace cvl {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

ZoomSegment zoom(double start, double end, double scale, NPoint focus = {0.5, 0.5}, bool follow = false) {
    ZoomSegment z;
    z.start = start;
    z.end = end;
    z.scale = scale;
    z.focus = focus;
    z.follow = follow;
    return z;
}

void expectState(const ZoomState& s, double scale, NPoint center, const char* what) {
    EXPECT_NEAR(s.scale, scale, 1e-12) << what;
    EXPECT_NEAR(s.center.x, center.x, 1e-12) << what;
    EXPECT_NEAR(s.center.y, center.y, 1e-12) << what;
}

TEST(ZoomStateClamped, KeepsTheWindowInsideTheFrame) {
    struct Case {
        double scale;
        NPoint center;
        double expectedScale;
        NPoint expectedCenter;
    };
    // At scale 4 the centre may range from 0.125 to 0.875, so (0, 1) is pulled in and (0.3, 0.6)
    // stays. A coordinate that is not finite becomes 0.5. A scale that is below 1 or not finite
    // becomes 1, which leaves 0.5 as the one possible centre.
    const Case cases[] = {
        {4, {0, 1}, 4, {0.125, 0.875}},   {4, {0.3, 0.6}, 4, {0.3, 0.6}},   {2, {nan, inf}, 2, {0.5, 0.5}},
        {0.5, {0.1, 0.9}, 1, {0.5, 0.5}}, {nan, {0.1, 0.9}, 1, {0.5, 0.5}}, {inf, {0.1, 0.9}, 1, {0.5, 0.5}},
        {-inf, {0, 0}, 1, {0.5, 0.5}},    {1, {0.9, 0.1}, 1, {0.5, 0.5}},
    };
    for (const Case& c : cases) {
        const ZoomState s = ZoomState::clamped(c.scale, c.center);
        EXPECT_EQ(s.scale, c.expectedScale) << c.scale;
        EXPECT_EQ(s.center, c.expectedCenter) << c.scale << " " << c.center.x;
    }
}

TEST(ZoomTrackMake, DropsUnusableSegmentsAndSortsStably) {
    const ZoomSegment a = zoom(3, 4, 2);
    const ZoomSegment b = zoom(1, 2, 2);
    const ZoomSegment c = zoom(1, 5, 3);  // same start as b, given after it
    // Five of the eight are dropped: three with a start or end that is not finite, the empty one
    // at 2 and the reversed one from 5 to 4.
    const std::vector<ZoomSegment> given{
        a, zoom(nan, 2, 2), b, zoom(0, inf, 2), zoom(2, 2, 2), c, zoom(5, 4, 2), zoom(-inf, 1, 2)};
    const ZoomTrack track(given, std::nullopt);
    ASSERT_EQ(track.segments().size(), 3u);
    // zoom() does not set id, so these checks rely on each new segment getting its own id and on
    // copies keeping it.
    EXPECT_EQ(track.segments()[0].id, b.id);
    EXPECT_EQ(track.segments()[1].id, c.id);
    EXPECT_EQ(track.segments()[2].id, a.id);
    EXPECT_FALSE(track.camera());
}

TEST(ZoomTrackState, EasesInHoldsAndEasesOut) {
    const ZoomTrack track({zoom(0, 4, 2, {0.9, 0.1})}, std::nullopt);
    // At scale 2 the centre is limited to 0.25 to 0.75. The ramps blend towards the raw focus and
    // clamp afterwards: at 0.175 s x is 0.5 + 0.4 / 16 = 0.525, where blending towards this
    // clamped focus would give about 0.516.
    const NPoint clampedFocus{0.75, 0.25};
    expectState(track.state(0), 1, {0.5, 0.5}, "at the start");
    EXPECT_EQ(track.state(0), ZoomState::identity());
    // p = 0.5, w = 0.5: scale 1.5, the centre halfway to the focus (0.7, 0.3), pulled in to
    // within a third of the edges.
    expectState(track.state(0.35), 1.5, {2.0 / 3, 1.0 / 3}, "halfway into the ramp");
    // p = 0.25 on the way in: w = 4p^3 = 1/16.
    expectState(track.state(0.175), 1 + 1.0 / 16, {0.525, 0.475}, "a quarter into the ramp");
    // p = 0.75: w = 1 - (0.5)^3 / 2 = 15/16; the centre (0.875, 0.125) is pulled in to 0.5 / scale.
    const double scale = 1 + 15.0 / 16;
    expectState(track.state(0.525), scale, {1 - 0.5 / scale, 0.5 / scale}, "three quarters into the ramp");
    for (double t : {0.7, 1.0, 2.0, 3.3}) expectState(track.state(t), 2, clampedFocus, "holding");
    expectState(track.state(3.65), 1.5, {2.0 / 3, 1.0 / 3}, "halfway out");
    EXPECT_EQ(track.state(4), ZoomState::identity());
    EXPECT_EQ(track.state(-1), ZoomState::identity());
    EXPECT_EQ(track.state(4.01), ZoomState::identity());
    EXPECT_EQ(track.state(nan), ZoomState::identity());

    // Holding is the stretch between the ramps, where only a follow camera may move the window.
    struct Case {
        double at;
        bool holds;
    };
    // Both ends of the hold belong to it, 0.7 and 4 - 0.7 = 3.3, and a NaN time holds nothing.
    for (const Case c : {Case{-1, false}, Case{0, false}, Case{0.35, false}, Case{0.699, false}, Case{0.7, true},
                         Case{2, true}, Case{3.3, true}, Case{3.301, false}, Case{4, false}, Case{nan, false}})
        EXPECT_EQ(track.holds(c.at), c.holds) << c.at;
    EXPECT_FALSE(ZoomTrack({zoom(0, 4, 1)}, std::nullopt).holds(2)) << "a zoom of scale 1 is no zoom";
}

TEST(ZoomTrackState, ShortSegmentRampsOverAThird) {
    // A third of 1.5 s is 0.5 s, so the hold runs from 10.5 to 11. Halfway through a ramp the
    // scale is 1 + 0.5 * (3 - 1) = 2.
    const ZoomTrack track({zoom(10, 11.5, 3)}, std::nullopt);
    expectState(track.state(10.25), 2, {0.5, 0.5}, "halfway into a 0.5 s ramp");
    expectState(track.state(10.5), 3, {0.5, 0.5}, "end of the ramp");
    expectState(track.state(11.25), 2, {0.5, 0.5}, "halfway out");
}

TEST(ZoomTrackState, GreaterWeightWinsAndTheEarlierOnATie) {
    // a eases out from 3.3 s while b holds; b eases in until 1.7 s while a holds.
    const ZoomSegment a = zoom(0, 4, 2, {0.3, 0.3});
    const ZoomSegment b = zoom(1, 5, 3, {0.6, 0.6});
    // The winner is taken whole, not blended with the other: at 1.35 s a has weight 1 and b 0.5,
    // and the result is a's scale and focus. The order given must not matter while the starts
    // differ.
    for (const auto& order : {std::vector{a, b}, std::vector{b, a}}) {
        const ZoomTrack track(order, std::nullopt);
        expectState(track.state(1.35), 2, {0.3, 0.3}, "a holds, b eases in");
        expectState(track.state(3.65), 3, {0.6, 0.6}, "a eases out, b holds");
        expectState(track.state(2), 2, {0.3, 0.3}, "both hold: the earlier start");
    }
    // Same start and weight: the one given first.
    const ZoomSegment c = zoom(0, 4, 4, {0.5, 0.5});
    expectState(ZoomTrack({a, c}, std::nullopt).state(2), 2, {0.3, 0.3}, "a given first");
    expectState(ZoomTrack({c, a}, std::nullopt).state(2), 4, {0.5, 0.5}, "c given first");
}

TEST(ZoomTrackState, ScaleRules) {
    struct Case {
        double scale;
        double expected;
    };
    // A scale barely above 1 counts as no zoom, and one above 6 is cut to 6. That includes
    // infinity, which ZoomState::clamped turns into 1 instead.
    const Case cases[] = {{1.0001, 1}, {1, 1}, {0.5, 1}, {nan, 1}, {8, 6}, {inf, 6}, {1.5, 1.5}};
    for (const Case& c : cases) {
        const ZoomState s = ZoomTrack({zoom(0, 4, c.scale, {0.6, 0.4})}, std::nullopt).state(2);
        EXPECT_EQ(s.scale, c.expected) << c.scale;
        if (c.expected == 1) {
            EXPECT_EQ(s, ZoomState::identity()) << c.scale;
        }
    }
}

TEST(ZoomTrackState, FollowZoomsCentreOnTheCamera) {
    // Both samples sit at one point, so the smoothed camera stays at (0.3, 0.6) and the centre can
    // be predicted.
    const std::vector<CursorSample> samples{{0, 0.3, 0.6}, {10, 0.3, 0.6}};
    const std::optional<SmoothPath> camera = SmoothPath::make(samples, 10, 1);
    ASSERT_TRUE(camera);
    const ZoomSegment follow = zoom(0, 4, 2, {0.7, 0.7}, true);
    const ZoomSegment fixed = zoom(0, 4, 2, {0.7, 0.7}, false);

    expectState(ZoomTrack({follow}, camera).state(2), 2, {0.3, 0.6}, "follow with a camera");
    expectState(ZoomTrack({follow}, camera).state(0.35), 1.5, {0.4, 0.55}, "follow easing in");
    expectState(ZoomTrack({fixed}, camera).state(2), 2, {0.7, 0.7}, "fixed with a camera");
    expectState(ZoomTrack({follow}, std::nullopt).state(2), 2, {0.7, 0.7}, "follow without a camera");
}

TEST(ZoomTrackState, StopsAtTheFirstSegmentStartingLater) {
    // Many segments: a late time must still find the covering one after the sort.
    std::vector<ZoomSegment> segments;
    // Added latest first, with a 1 s gap after each. Segment 60 covers 300 to 304 at scale 2 while
    // its neighbours have scales 4 and 3, so a wrong pick shows; 304.5 falls in a gap.
    for (int i = 99; i >= 0; --i) segments.push_back(zoom(i * 5.0, i * 5.0 + 4, 2 + (i % 3)));
    const ZoomTrack track(segments, std::nullopt);
    expectState(track.state(302), 2 + (60 % 3), {0.5, 0.5}, "segment 60");
    EXPECT_EQ(track.state(304.5), ZoomState::identity());
}

}  // namespace
}  // namespace cvl
