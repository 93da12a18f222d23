// The edit operations on EditSettings, by the worked examples they must reproduce.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "editor/EditOperations.h"

namespace cvl {
namespace {

// Checks the edit operations as plain functions that change an EditSettings in place, with the
// recording's length passed in or read from its metadata. Most groups are tables: a case holds the
// starting state, the arguments and the expected result, and one test body runs them all. Small
// helpers build spans from numbers and turn the results back into numbers, which leaves
// identifiers out of the comparison. Where identifiers matter, the tests check them separately.
TimeSpan cut(double s, double e) {
    TimeSpan c;
    c.start = s;
    c.end = e;
    return c;
}

SpeedSpan speed(double s, double e, double f) {
    SpeedSpan sp;
    sp.start = s;
    sp.end = e;
    sp.factor = f;
    return sp;
}

// Keeps the list's order, so a comparison also fails when the cuts are right but not in the
// expected order.
std::vector<std::pair<double, double>> cutRanges(const EditSettings& e) {
    std::vector<std::pair<double, double>> r;
    for (const auto& c : e.cuts) r.emplace_back(c.start, c.end);
    return r;
}

// The defaulted equality is exact, with no tolerance, so expected values must be ones the
// operation yields to the last bit.
struct SpeedRange {
    double start, end, factor;
    friend bool operator==(const SpeedRange&, const SpeedRange&) = default;
};
std::vector<SpeedRange> speedRanges(const EditSettings& e) {
    std::vector<SpeedRange> r;
    for (const auto& s : e.speeds) r.push_back({s.start, s.end, s.factor});
    return r;
}

// --- Cuts

struct CutCase {
    std::string name;
    std::vector<std::pair<double, double>> before;
    // Passed on as they stand: a may be greater than b, outside the recording or not a number.
    double a, b;
    std::vector<std::pair<double, double>> after;
};
// GoogleTest finds this overload by the argument's type and prints the case name in failures,
// instead of the raw bytes of the struct.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class AddCut : public testing::TestWithParam<CutCase> {};

TEST_P(AddCut, MergesClampsAndIgnoresShortRanges) {
    const CutCase& c = GetParam();
    EditSettings e;
    for (auto [s, en] : c.before) e.cuts.push_back(cut(s, en));
    // Copied before the call, because the identifiers can only be compared while the old ones are
    // still known.
    const auto oldCuts = e.cuts;
    EditOps::addCut(e, c.a, c.b, 10);
    EXPECT_EQ(cutRanges(e), c.after);
    if (c.after == c.before) {
        EXPECT_EQ(e.cuts, oldCuts) << "an ignored cut keeps the identifiers";
    } else {
        // A cut that takes effect renews the whole list. In clampedToDuration the span 3–6 keeps
        // its range, yet its identifier must change too.
        for (const auto& n : e.cuts)
            for (const auto& o : oldCuts) EXPECT_NE(n.id, o.id) << "every cut gets a fresh identifier";
    }
}

// The recording lasts 10 s. 4–6 overlaps 3–5 and they join as 3–6; 9–20 ends at 10; 2–2.04 is too
// short to keep. Clamping comes before the length check: -1–0.03 is over a second long as given,
// but only 0.03 s of it lies in the recording, so it is ignored. The last argument turns case
// names into test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Examples, AddCut,
                         testing::Values(CutCase{"reversedEnds", {}, 5, 3, {{3, 5}}},
                                         CutCase{"overlapMerges", {{3, 5}}, 4, 6, {{3, 6}}},
                                         CutCase{"clampedToDuration", {{3, 6}}, 9, 20, {{3, 6}, {9, 10}}},
                                         CutCase{"tooShort", {{3, 6}}, 2, 2.04, {{3, 6}}},
                                         CutCase{"tooShortAfterClamp", {}, -1, 0.03, {}},
                                         CutCase{"notANumber", {}, NAN, 4, {}}),
                         [](const auto& info) { return info.param.name; });

// --- Speed-ups

struct SpeedCase {
    std::string name;
    std::vector<SpeedRange> before;
    double a, b, factor;
    std::vector<SpeedRange> after;
};
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.name; }

class AddSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(AddSpeed, SplitsClampsAndDropsSlivers) {
    const SpeedCase& c = GetParam();
    EditSettings e;
    for (const auto& s : c.before) e.speeds.push_back(speed(s.start, s.end, s.factor));
    EditOps::addSpeed(e, c.a, c.b, c.factor, 10);
    EXPECT_EQ(speedRanges(e), c.after);
}

// A new span wins over what it covers: 2–4 inside 0–10 leaves 0–2 and 4–10 at the old factor. A
// factor of 1.00005 counts as normal speed, so it only clears the range. Factors are held to
// 0.25–16, but zero and negative ones are refused outright, not raised to 0.25. In sliverDropped,
// 4–4.04 loses all but its last 0.01 s, and that remainder is dropped.
INSTANTIATE_TEST_SUITE_P(
    Examples, AddSpeed,
    testing::Values(SpeedCase{"insideSpan", {{0, 10, 3}}, 2, 4, 2, {{0, 2, 3}, {2, 4, 2}, {4, 10, 3}}},
                    SpeedCase{"normalSpeedClears", {{0, 10, 3}}, 2, 4, 1.00005, {{0, 2, 3}, {4, 10, 3}}},
                    SpeedCase{"fastClamped", {}, 2, 4, 40, {{2, 4, 16}}},
                    SpeedCase{"slowClamped", {}, 2, 4, 0.1, {{2, 4, 0.25}}},
                    SpeedCase{"zeroFactor", {{0, 10, 3}}, 2, 4, 0, {{0, 10, 3}}},
                    SpeedCase{"negativeFactor", {{0, 10, 3}}, 2, 4, -2, {{0, 10, 3}}},
                    SpeedCase{"sliverDropped", {{4, 4.04, 3}}, 2, 4.03, 2, {{2, 4.03, 2}}}),
    [](const auto& info) { return info.param.name; });

TEST(AddSpeedIds, OuterRemaindersGetNewIdentifiersAndUntouchedSpansKeepTheirs) {
    EditSettings e;
    e.speeds = {speed(0, 10, 3), speed(20, 30, 2)};
    // Taken before the call because the index moves: splitting 0–10 turns two spans into four, and
    // 20–30 goes from place 1 to place 3.
    const UUID far = e.speeds[1].id;
    EditOps::addSpeed(e, 2, 4, 2, 40);
    ASSERT_EQ(e.speeds.size(), 4u);
    // Both are remainders of the same span, so keeping the old identifier on each would leave two
    // spans that cannot be told apart.
    EXPECT_NE(e.speeds[0].id, e.speeds[2].id);
    EXPECT_EQ(e.speeds[3].id, far);
}

// --- Zooms

RecordingMeta metaLasting(double d, bool pointer = true) {
    RecordingMeta m;
    m.duration = d;
    if (pointer) {
        // Samples are time, x and y. The last one lies outside the 0–1 area on purpose, for the
        // focus test.
        m.cursor = {{0, 0.2, 0.2}, {10, -0.5, 1.5}};
    }
    return m;
}

struct ZoomCase {
    std::string name;
    double duration;
    double at;
    double start, end;
};
void PrintTo(const ZoomCase& c, std::ostream* os) { *os << c.name; }

class AddZoom : public testing::TestWithParam<ZoomCase> {};

TEST_P(AddZoom, PlacesAManualZoomAroundThePlayhead) {
    const ZoomCase& c = GetParam();
    EditSettings e;
    const UUID id = EditOps::addZoom(e, c.at, metaLasting(c.duration));
    ASSERT_EQ(e.zooms.size(), 1u);
    EXPECT_EQ(e.zooms[0].id, id);
    EXPECT_NEAR(e.zooms[0].start, c.start, 1e-9);
    EXPECT_NEAR(e.zooms[0].end, c.end, 1e-9);
    EXPECT_EQ(e.zooms[0].scale, 2.0);
    EXPECT_FALSE(e.zooms[0].isAuto);
    // Following is on because metaLasting supplies pointer samples by default.
    EXPECT_TRUE(e.zooms[0].follow);
}

// A zoom starts 0.3 s before the playhead and lasts 2.5 s: at 5 that is 4.7–7.2. At 0.1 the start
// is held at 0 and the length still counts from there, giving 2.5. At 59.5 the end stops at 60 and
// the start moves back to 59, so a full second remains. A 0.5 s recording is filled entirely, and
// one with no length still gets 0.1 s.
INSTANTIATE_TEST_SUITE_P(Examples, AddZoom,
                         testing::Values(ZoomCase{"middle", 60, 5, 4.7, 7.2}, ZoomCase{"nearStart", 60, 0.1, 0, 2.5},
                                         ZoomCase{"nearEnd", 60, 59.5, 59, 60},
                                         ZoomCase{"shortRecording", 0.5, 0.2, 0, 0.5},
                                         ZoomCase{"noDuration", 0, 0, 0, 0.1}),
                         [](const auto& info) { return info.param.name; });

TEST(AddZoomFocus, FollowsTheRecordedPointerOrTheMiddle) {
    EditSettings e;
    // Without pointer samples there is nothing to follow, so the zoom aims at the middle and
    // following is off.
    EditOps::addZoom(e, 5, metaLasting(10, false));
    EXPECT_EQ(e.zooms[0].focus, (NPoint{0.5, 0.5}));
    EXPECT_FALSE(e.zooms[0].follow);

    EditSettings outside;
    EditOps::addZoom(outside, 10, metaLasting(10));
    EXPECT_LT(outside.zooms[0].focus.x, 0) << "a pointer outside the area gives a focus outside it";
    EXPECT_GT(outside.zooms[0].focus.y, 1);
}

TEST(RunAutoZoom, ReplacesAutomaticZoomsAndKeepsManualOnes) {
    EditSettings e;
    ZoomSegment manual;
    manual.start = 1;
    manual.end = 2;
    manual.isAuto = false;
    // isAuto stays at its default, which must be true for this zoom to be replaced.
    ZoomSegment oldAuto;
    oldAuto.start = 5;
    oldAuto.end = 7;
    e.zooms = {manual, oldAuto};
    RecordingMeta m = metaLasting(30);
    ClickEvent click;
    click.t = 10;
    m.clicks = {click};
    EditOps::runAutoZoom(e, m);
    ASSERT_EQ(e.zooms.size(), 2u);
    EXPECT_EQ(e.zooms[0].id, manual.id);
    EXPECT_TRUE(e.zooms[1].isAuto);
    // The zoom begins 0.6 s before the click at 10.
    EXPECT_NEAR(e.zooms[1].start, 9.4, 1e-9);

    // With no clicks left, the second run still removes the zoom made by the first and adds none;
    // pointer samples alone do not produce one.
    m.clicks.clear();
    EditOps::runAutoZoom(e, m);
    ASSERT_EQ(e.zooms.size(), 1u);
    EXPECT_EQ(e.zooms[0].id, manual.id);
}

struct UpdateCase {
    std::string name;
    double start, end, scale;
    NPoint focus;
    double wantStart, wantEnd, wantScale;
    NPoint wantFocus;
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class UpdateZoom : public testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateZoom, ClampsAndMakesTheZoomManual) {
    const UpdateCase& c = GetParam();
    EditSettings e;
    ZoomSegment z;
    z.start = 1;
    z.end = 3;
    e.zooms = {z};
    // Copying z keeps its identifier, which is how updateZoom finds the zoom to replace.
    ZoomSegment changed = z;
    changed.start = c.start;
    changed.end = c.end;
    changed.scale = c.scale;
    changed.focus = c.focus;
    EditOps::updateZoom(e, changed, 30);
    ASSERT_EQ(e.zooms.size(), 1u);
    EXPECT_NEAR(e.zooms[0].start, c.wantStart, 1e-9);
    EXPECT_NEAR(e.zooms[0].end, c.wantEnd, 1e-9);
    EXPECT_EQ(e.zooms[0].scale, c.wantScale);
    EXPECT_EQ(e.zooms[0].focus, c.wantFocus);
    // Any accepted edit makes the zoom manual, which keeps a later runAutoZoom from discarding it.
    EXPECT_FALSE(e.zooms[0].isAuto);
}

// The recording lasts 30 s, and at least 0.2 s must remain. A start of 29.9 is therefore pulled
// back to 29.8, while an end of 0.1 before a start of 5 is pushed to 5.2. Each focus coordinate is
// held to 0–1 separately, a scale of 10 becomes 6, and a scale that is not a number becomes 1.1.
INSTANTIATE_TEST_SUITE_P(Examples, UpdateZoom,
                         testing::Values(UpdateCase{"everythingOut", -1, 100, 10, {1.5, -0.2}, 0, 30, 6, {1, 0}},
                                         UpdateCase{"startNearEnd", 29.9, 31, 2, {0.5, 0.5}, 29.8, 30, 2, {0.5, 0.5}},
                                         UpdateCase{"endBeforeStart", 5, 0.1, 2, {0.5, 0.5}, 5, 5.2, 2, {0.5, 0.5}},
                                         UpdateCase{"scaleNaN", 1, 3, NAN, {0.5, 0.5}, 1, 3, 1.1, {0.5, 0.5}}),
                         [](const auto& info) { return info.param.name; });

TEST(UpdateZoomUnknown, LeavesTheListExactlyAsItWas) {
    EditSettings e;
    ZoomSegment late;
    late.start = 5;
    ZoomSegment early;
    early.start = 1;
    e.zooms = {late, early};  // not sorted on purpose
    const auto before = e.zooms;
    // A new segment's identifier matches neither entry. The list is out of time order, so even a
    // sort without a match would show up in the comparison.
    EditOps::updateZoom(e, ZoomSegment{}, 30);
    EXPECT_EQ(e.zooms, before);
}

// --- Trims

struct TrimCase {
    std::string name;
    bool end;  // trimEndHere, else trimStartHere
    double trimStart;
    double at;
    double wantStart;
    // Empty means no end trim, so the kept part runs to the end of the recording.
    std::optional<double> wantEnd;
};
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, AtThePlayhead) {
    const TrimCase& c = GetParam();
    EditSettings e;
    e.trimStart = c.trimStart;
    if (c.end)
        EditOps::trimEndHere(e, c.at, 10);
    else
        EditOps::trimStartHere(e, c.at, 10);
    EXPECT_NEAR(e.trimStart, c.wantStart, 1e-9);
    // Has to stop the test on a mismatch, because the values are dereferenced below.
    ASSERT_EQ(e.trimEnd.has_value(), c.wantEnd.has_value());
    if (c.wantEnd) {
        EXPECT_NEAR(*e.trimEnd, *c.wantEnd, 1e-9);
    }
}

// On a 10 s recording the kept part never gets shorter than 0.1 s here: a start at 9.95 becomes
// 9.9, and an end at 1 with the start at 3 becomes 3.1. A start that is not a number leaves the
// old 2 alone. An end at or past the recording's end, or as close as 9.99995, is stored as no
// trim.
INSTANTIATE_TEST_SUITE_P(Examples, Trim,
                         testing::Values(TrimCase{"startNearEnd", false, 0, 9.95, 9.9, std::nullopt},
                                         TrimCase{"startNegative", false, 2, -1, 0, std::nullopt},
                                         TrimCase{"startNotFinite", false, 2, NAN, 2, std::nullopt},
                                         TrimCase{"endAtRecordingEnd", true, 0, 9.99995, 0, std::nullopt},
                                         TrimCase{"endBeforeStart", true, 3, 1, 3, 3.1},
                                         TrimCase{"endPastRecording", true, 0, 12, 0, std::nullopt},
                                         TrimCase{"endInside", true, 0, 6, 0, 6.0}),
                         [](const auto& info) { return info.param.name; });

TEST(Selection, NeedsBothMarksFarEnoughApart) {
    EXPECT_FALSE(EditOps::hasSelection(4.0, std::nullopt));
    EXPECT_FALSE(EditOps::hasSelection(4.0, 4.04));
    // The order of the marks does not matter, only the distance between them.
    EXPECT_TRUE(EditOps::hasSelection(5.0, 3.0));
}

// --- Taps

TEST(TapPosition, MapsThroughPaddingAndZoom) {
    Project p;
    p.meta.width = 1920;
    p.meta.height = 1080;
    p.meta.duration = 10;
    p.edit.padding = 0.07;
    auto at = EditOps::tapPosition(p, {0.5, 0.5}, 1);
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->x, 0.5, 1e-9);
    EXPECT_NEAR(at->y, 0.5, 1e-9);
    // A point in the padding around the picture has no place in the recording, so the result is
    // empty.
    EXPECT_FALSE(EditOps::tapPosition(p, {0.05, 0.5}, 1)) << "the background";

    // Doubled around the top left corner, the picture shows only the recording's first half in
    // each direction, so its middle is 0.5 / 2 = 0.25. Following is off so that the fixed focus
    // decides.
    ZoomSegment z;
    z.start = 0;
    z.end = 10;
    z.scale = 2;
    z.focus = {0, 0};
    z.follow = false;
    p.edit.zooms = {z};
    at = EditOps::tapPosition(p, {0.5, 0.5}, 5);
    ASSERT_TRUE(at);
    EXPECT_NEAR(at->x, 0.25, 1e-9);
    EXPECT_NEAR(at->y, 0.25, 1e-9);
}

TEST(InspectorTabs, RawValues) {
    // The enumerator needs a longer name because export is a C++ keyword; the raw value does not
    // carry that suffix.
    EXPECT_EQ(rawValue(InspectorTab::exportTab), "export");
}

}  // namespace
}  // namespace cvl
