// The strip's geometry against worked cases: a 10-second recording on a strip 500 wide unless a
// case says otherwise.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "editor/TimelineGeometry.h"

namespace cvl::strip {

// Checks how times in a recording become rectangles and labels on the timeline strip, and how
// pointer positions are turned back into times and blocks. Everything is placed through a Scale:
// its x() keeps results on the strip, while its time() lets them run past either end. This printer
// stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup in
// the namespace of Rect.
void PrintTo(const Rect& r, std::ostream* os) {
    *os << "{x " << r.x << ", y " << r.y << ", w " << r.width << ", h " << r.height << "}";
}

namespace {

// 500 wide for 10 seconds is 50 per second, the factor behind the numbers below.
const Scale tenSeconds(10, 500);

// Duration and width build the Scale, `t` goes in, and `x` is the expected position.
struct XCase {
    const char* name;
    double duration;
    double width;
    double t;
    double x;
};
void PrintTo(const XCase& c, std::ostream* os) { *os << c.name; }

class PositionTest : public ::testing::TestWithParam<XCase> {};

TEST_P(PositionTest, MapsRecordingTimeOntoTheStrip) {
    const XCase& c = GetParam();
    EXPECT_DOUBLE_EQ(Scale(c.duration, c.width).x(c.t), c.x);
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Times outside the recording stop at the ends: -3 gives 0 and 12 gives 500. A width below 1
// counts as 1, so -40 wide at half the duration gives 0.5. With a zero or NaN duration, a time of
// 0.001 or 0.002 already lands on the far end instead of yielding NaN. The names become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionTest,
    ::testing::Values(XCase{"middle", 10, 500, 5, 250}, XCase{"start", 10, 500, 0, 0},
                      XCase{"before_start", 10, 500, -3, 0}, XCase{"after_end", 10, 500, 12, 500},
                      XCase{"nan_time", 10, 500, nan, 0}, XCase{"infinite_time", 10, 500, inf, 500},
                      XCase{"zero_duration_at_zero", 0, 500, 0, 0}, XCase{"zero_duration_later", 0, 500, 0.001, 500},
                      XCase{"nan_duration", nan, 500, 0.002, 500}, XCase{"narrow_strip", 10, 0.2, 10, 1},
                      XCase{"negative_width", 10, -40, 5, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StripGeometry, TrimsShadeTheirEnds) {
    EditSettings edit;
    edit.trimStart = 2;
    EXPECT_EQ(trimStartRect(tenSeconds, edit), (Rect{0, 0, 100, 34}));
    // An unset end trim gives no rectangle at all, unlike the one of zero width further down.
    EXPECT_FALSE(trimEndRect(tenSeconds, edit));
    edit.trimEnd = 8;
    EXPECT_EQ(trimEndRect(tenSeconds, edit), (Rect{400, 0, 100, 34}));
    edit.trimEnd = 12;  // beyond the recording: nothing left to shade
    EXPECT_EQ(trimEndRect(tenSeconds, edit), (Rect{500, 0, 0, 34}));
}

TEST(StripGeometry, BarsAreAtLeastTwoWide) {
    // 0.01 s would be 0.5 wide, so the minimum of 2 applies.
    EXPECT_EQ(trackBar(tenSeconds, 3, 3.01), (Rect{150, 0, 2, 34}));  // a short cut
    EXPECT_EQ(trackBar(tenSeconds, 4, 6), (Rect{200, 0, 100, 34}));   // a speed-up (4, 6)
    EXPECT_EQ(speedLabel(2), "2\u00d7");
    EXPECT_EQ(speedLabel(0.25), "0.25\u00d7");
}

TEST(StripGeometry, SelectionRunsBetweenTheMarksInEitherOrder) {
    EXPECT_EQ(selectionRect(tenSeconds, 5.0, 3.0), (Rect{150, 0, 100, 34}));
    EXPECT_EQ(selectionRect(tenSeconds, 3.0, 5.0), (Rect{150, 0, 100, 34}));
    // The first mark alone shows as a thin bar; the second alone selects nothing.
    EXPECT_EQ(selectionRect(tenSeconds, 5.0, std::nullopt), (Rect{250, 0, 2, 34}));
    EXPECT_FALSE(selectionRect(tenSeconds, std::nullopt, 3.0));
}

// 2.5 s is at 125, and a tick 2 wide centred there starts at 124. Its 25 + 9 ends at 34, the
// height of the track.
TEST(StripGeometry, ClickTickStandsOnTheTrackBottom) { EXPECT_EQ(clickTick(tenSeconds, 2.5), (Rect{124, 25, 2, 9})); }

TEST(StripGeometry, ZoomBlocksAreAtLeastEightWideInTheLowerRow) {
    ZoomSegment z;
    z.start = 1;
    z.end = 1.05;
    // 0.05 s would be 2.5 wide and is widened to 8, with the start staying in place.
    EXPECT_EQ(zoomBlock(tenSeconds, z), (Rect{50, 42, 8, 24}));
    z.end = 3;
    EXPECT_EQ(zoomBlock(tenSeconds, z), (Rect{50, 42, 100, 24}));
    z.scale = 2;
    EXPECT_EQ(zoomLabel(z.scale), "2.0\u00d7");
    EXPECT_EQ(zoomBlockName(z), "Zoom 0:01.0 to 0:03.0");
}

TEST(StripGeometry, PlayheadIsCentredOnItsTime) {
    EXPECT_EQ(playhead(tenSeconds, 10), (Rect{499, 0, 2, 68}));
    // Centring wins over staying on the strip, so half of the playhead hangs out at time 0. A time
    // past the end is held to it first, then centred.
    EXPECT_EQ(playhead(tenSeconds, 0), (Rect{-1, 0, 2, 68}));
    EXPECT_EQ(playhead(tenSeconds, 99), (Rect{499, 0, 2, 68}));
}

TEST(StripGeometry, DraggingAsksForTheTimeUnderThePointerUnclamped) {
    EXPECT_DOUBLE_EQ(tenSeconds.time(250), 5);
    EXPECT_DOUBLE_EQ(tenSeconds.time(600), 12);  // the model clamps to 10
    EXPECT_DOUBLE_EQ(tenSeconds.time(-50), -1);  // the model clamps to 0
}

TEST(StripGeometry, HitTestingFindsTrackAndTopmostBlock) {
    ZoomSegment a;
    a.start = 1;
    a.end = 4;
    ZoomSegment b;
    b.start = 3;
    b.end = 5;
    // At 50 per second the blocks cover 50 to 200 and 150 to 250, so x 175 lies in both. The
    // result is an index into this vector.
    const std::vector<ZoomSegment> zooms{a, b};
    EXPECT_EQ(zoomAt(tenSeconds, zooms, 60, 50), 0u);
    EXPECT_EQ(zoomAt(tenSeconds, zooms, 175, 50), 1u);  // overlap: the later block is on top
    EXPECT_FALSE(zoomAt(tenSeconds, zooms, 300, 50));   // right of both
    EXPECT_FALSE(zoomAt(tenSeconds, zooms, 60, 20));    // in the track, not the zoom row
    EXPECT_FALSE(zoomAt(tenSeconds, zooms, 60, 41));    // the row's inset above the block
    EXPECT_TRUE(onTrack(tenSeconds, 0, 0));
    EXPECT_TRUE(onTrack(tenSeconds, 499.5, 33.9));
    EXPECT_FALSE(onTrack(tenSeconds, 250, 36));  // the gap between the rows
}

}  // namespace
}  // namespace cvl::strip
