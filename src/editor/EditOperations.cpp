/*
 * Turns playhead times, marks and dragged values into entries that keep the edit record's rules. A
 * range for a cut or speed span is put in order, clamped and checked for length, then worked into
 * a fresh list that replaces the old one, so a rejected range changes nothing. Zooms are looked up
 * by identifier, not position, because zoom edits sort the list by start again. Nothing is
 * remembered between calls: times, duration and recording data come in as arguments.
 */
#include "editor/EditOperations.h"

#include <algorithm>
#include <cmath>

#include "model/Layout.h"
#include "model/Timeline.h"
#include "motion/AutoZoom.h"
#include "motion/SmoothPath.h"
#include "motion/ZoomTrack.h"

namespace cvl {

std::string_view rawValue(InspectorTab tab) {
    switch (tab) {
        case InspectorTab::zoom: return "zoom";
        case InspectorTab::look: return "look";
        case InspectorTab::cursor: return "cursor";
        case InspectorTab::cut: return "cut";
        case InspectorTab::exportTab: return "export";
    }
    // Reached only by a value that is none of the enumerators; the switch has no default.
    return "zoom";
}


namespace EditOps {

namespace {

struct Span {
    double lo = 0;
    double hi = 0;
};

// The range a...b in order, clamped to 0...duration.
Span clampedRange(double a, double b, double duration) {
    // A range wholly outside the recording comes out reversed: 12...15 with duration 10 gives lo
    // 12 and hi 10, a length of -2, which longEnough turns down.
    double lo = std::min(a, b);
    double hi = std::max(a, b);
    if (lo < 0) lo = 0;
    if (hi > duration) hi = duration;
    return {lo, hi};
}

// NaN fails every comparison, so "long enough" is asked positively.
bool longEnough(const Span& s) { return s.hi - s.lo >= minimumSpan; }

// Stable, so zooms with the same start keep their relative order.
void sortZooms(EditSettings& edit) {
    std::stable_sort(edit.zooms.begin(), edit.zooms.end(),
                     [](const ZoomSegment& a, const ZoomSegment& b) { return a.start < b.start; });
}

double clamp01(double v) {
    // std::clamp would hand NaN back unchanged.
    if (std::isnan(v)) return 0;
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

void addCut(EditSettings& edit, double a, double b, double duration) {
    const Span s = clampedRange(a, b, duration);
    if (!longEnough(s)) return;
    std::vector<Timeline::Range> ranges;
    for (const TimeSpan& cut : edit.cuts) ranges.push_back({cut.start, cut.end});
    ranges.push_back({s.lo, s.hi});
    std::vector<TimeSpan> cuts;
    for (const Timeline::Range& r : Timeline::merged(std::move(ranges))) {
        // The spans are built anew, so an identifier taken before the call matches no cut
        // afterwards.
        TimeSpan cut;
        cut.start = r.start;
        cut.end = r.end;
        cuts.push_back(cut);
    }
    edit.cuts = std::move(cuts);
}

// A new span wins over the old ones it covers. With 2...10 at 4 times stored, adding 4...6 at 2
// times gives 2...4 at 4, 4...6 at 2 and 6...10 at 4.
void addSpeed(EditSettings& edit, double a, double b, double factor, double duration) {
    const Span s = clampedRange(a, b, duration);
    if (!longEnough(s) || !std::isfinite(factor) || factor <= 0) return;
    std::vector<SpeedSpan> speeds;
    for (const SpeedSpan& span : edit.speeds) {
        // Spans that only touch the new range at an edge count as outside and are copied whole.
        if (s.lo >= span.end || span.start >= s.hi) {
            speeds.push_back(span);
            continue;
        }
        if (span.start < s.lo) {
            SpeedSpan left;
            left.start = span.start;
            left.end = s.lo;
            left.factor = span.factor;
            speeds.push_back(left);
        }
        if (span.end > s.hi) {
            SpeedSpan right;
            right.start = s.hi;
            right.end = span.end;
            right.factor = span.factor;
            speeds.push_back(right);
        }
    }
    if (std::fabs(factor - 1) > normalSpeedEpsilon) {
        SpeedSpan added;
        added.start = s.lo;
        added.end = s.hi;
        added.factor = std::clamp(factor, Timeline::slowestRate, Timeline::fastestRate);
        speeds.push_back(added);
    }
    // Drops leftovers too short to keep: 2...4.03 overlaid by 2...4 leaves 0.03 s, which goes back
    // to normal speed. The negated test removes NaN lengths too.
    std::erase_if(speeds, [](const SpeedSpan& span) { return !(span.end - span.start >= minimumSpan); });
    std::stable_sort(speeds.begin(), speeds.end(),
                     [](const SpeedSpan& x, const SpeedSpan& y) { return x.start < y.start; });
    edit.speeds = std::move(speeds);
}

UUID addZoom(EditSettings& edit, double t, const RecordingMeta& meta) {
    double d = meta.duration;
    // Written as a negation so that a NaN duration also takes the fallback.
    if (!(d >= zoomFallbackDuration)) d = zoomFallbackDuration;
    double s = t - zoomLead;
    if (s < 0) s = 0;
    double e = std::min(s + zoomLength, d);
    // Near the end the zoom grows backwards: with t 59.8 and duration 60 it is first 59.5...60,
    // then 59...60. A recording shorter than a second is zoomed over its whole length.
    if (e - s < zoomShortest) {
        s = std::max(e - zoomShortest, 0.0);
        e = std::min(s + zoomShortest, d);
    }
    std::vector<CursorSample> cursor = meta.cursor;
    std::stable_sort(cursor.begin(), cursor.end(),
                     [](const CursorSample& a, const CursorSample& b) { return a.t < b.t; });
    ZoomSegment zoom;
    zoom.start = s;
    zoom.end = e;
    zoom.scale = zoomScale;
    // The middle of the picture stands in when no pointer position is found for t.
    zoom.focus = SmoothPath::raw(cursor, t).value_or(NPoint{0.5, 0.5});
    zoom.follow = !meta.cursor.empty();
    zoom.isAuto = false;
    edit.zooms.push_back(zoom);
    sortZooms(edit);
    // Read from the local zoom, since sorting may have moved the stored one.
    return zoom.id;
}

void runAutoZoom(EditSettings& edit, const RecordingMeta& meta) {
    std::vector<ZoomSegment> made =
        AutoZoom::segments(meta.clicks, meta.duration, !meta.cursor.empty(), AutoZoom::Options{});
    std::vector<ZoomSegment> zooms;
    // A zoom changed through updateZoom is no longer automatic, so it survives this too.
    for (const ZoomSegment& z : edit.zooms)
        if (!z.isAuto) zooms.push_back(z);
    zooms.insert(zooms.end(), made.begin(), made.end());
    edit.zooms = std::move(zooms);
    sortZooms(edit);
}

void updateZoom(EditSettings& edit, const ZoomSegment& zoom, double duration) {
    auto found =
        std::find_if(edit.zooms.begin(), edit.zooms.end(), [&](const ZoomSegment& z) { return z.id == zoom.id; });
    if (found == edit.zooms.end()) return;
    ZoomSegment z = zoom;
    double start = z.start < 0 ? 0 : z.start;
    // Keeps room for the shortest zoom before the end: with duration 10, a start of 9.95 moves
    // back to 9.8 and the end becomes 10.
    const double latest = std::max(duration - changedZoomMinimum, 0.0);
    if (start > latest) start = latest;
    z.start = start;
    const double lo = start + changedZoomMinimum;
    // The minimum length wins over the recording's end: with duration 0.1 the zoom still ends at
    // 0.2.
    z.end = std::min(std::max(duration, lo), std::max(zoom.end, lo));
    z.scale =
        std::isnan(zoom.scale) ? changedZoomSmallest : std::clamp(zoom.scale, changedZoomSmallest, changedZoomLargest);
    z.focus = NPoint{std::clamp(zoom.focus.x, 0.0, 1.0), std::clamp(zoom.focus.y, 0.0, 1.0)};
    // The clamp above lets NaN through, so it is replaced afterwards.
    if (std::isnan(zoom.focus.x)) z.focus.x = 0;
    if (std::isnan(zoom.focus.y)) z.focus.y = 0;
    z.isAuto = false;
    *found = z;
    // Must come after the store, because found points at a place in the list and sorting moves the
    // elements.
    sortZooms(edit);
}

void trimStartHere(EditSettings& edit, double t, double duration) {
    if (!std::isfinite(t) || !(duration > 0)) return;
    const double end = edit.trimEnd.value_or(duration);
    double v = t < 0 ? 0 : t;
    // The start stays 0.1 s before the end in force: with trimEnd 4 and the playhead at 6 it
    // becomes 3.9.
    const double latest = std::max(end - trimShortest, 0.0);
    if (v > latest) v = latest;
    edit.trimStart = v;
}

void trimEndHere(EditSettings& edit, double t, double duration) {
    if (!std::isfinite(t) || !(duration > 0)) return;
    const double v = std::max(std::min(t, duration), std::min(edit.trimStart + trimShortest, duration));
    // A missing trimEnd means the recording's full length, so a trim at the very end is cleared
    // instead of stored.
    if (v >= duration - trimEndTolerance)
        edit.trimEnd.reset();
    else
        edit.trimEnd = v;
}

bool hasSelection(std::optional<double> markIn, std::optional<double> markOut) {
    return markIn && markOut && std::fabs(*markOut - *markIn) >= minimumSpan;
}

std::optional<NPoint> tapPosition(const Project& project, NPoint p, double t) {
    const EditSettings& edit = project.edit;
    const Layout::Size frame = Layout::outputSize(edit.aspect, previewShortSide);
    // At least one pixel each way, so missing dimensions can't give a video of no size.
    const Layout::Size video{std::max(project.meta.width, 1.0), std::max(project.meta.height, 1.0)};
    const Layout::Rect r = Layout::videoRect(frame, video, edit.padding);
    if (!(r.width > 0) || !(r.height > 0)) return std::nullopt;
    const double px = frame.width * p.x;
    const double py = frame.height * p.y;
    // Asked positively, so a NaN coordinate counts as outside.
    if (!(px >= r.x && px < r.x + r.width && py >= r.y && py < r.y + r.height)) return std::nullopt;
    const double ux = (px - r.x) / r.width;
    const double uy = (py - r.y) / r.height;
    const ZoomState zoom = ZoomTrack(edit.zooms, std::nullopt).state(t);
    // The zoom shows 1/scale of the picture around its centre. At scale 2 centred on 0.5 that is
    // 0.25...0.75, so a tap on the video's left edge gives 0.25 and one in its middle 0.5.
    const double side = 1 / zoom.scale;
    const double left = zoom.center.x - 0.5 / zoom.scale;
    const double top = zoom.center.y - 0.5 / zoom.scale;
    return NPoint{clamp01(left + ux * side), clamp01(top + uy * side)};
}

}  // namespace EditOps

}  // namespace cvl
