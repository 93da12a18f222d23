/*
 * Builds zoom segments from clicks in one pass over a filtered, time-sorted copy, because grouping
 * compares neighbours. Each group yields a time span and a mean focus, which either extend the
 * latest zoom or start a new one. Short zooms are removed only after merging, so each is judged by
 * its final length.
 */
#include "motion/AutoZoom.h"

#include <algorithm>
#include <cmath>

namespace cvl {

namespace {

double clampUnit(double v) {
    if (std::isnan(v)) return 0;
    return std::clamp(v, 0.0, 1.0);
}

}  // namespace

std::vector<ZoomSegment> AutoZoom::segments(std::span<const ClickEvent> from, double duration, bool follow,
                                            const Options& options) {
    std::vector<ZoomSegment> zooms;
    if (!(duration > 0)) return zooms;

    std::vector<ClickEvent> clicks;
    clicks.reserve(from.size());
    for (const ClickEvent& c : from) {
        if (std::isfinite(c.t) && c.t >= 0 && c.t <= duration) clicks.push_back(c);
    }
    std::stable_sort(clicks.begin(), clicks.end(), [](const ClickEvent& a, const ClickEvent& b) { return a.t < b.t; });

    std::size_t groupBegin = 0;
    while (groupBegin < clicks.size()) {
        std::size_t groupEnd = groupBegin + 1;
        // The gap is measured from the previous click, not the group's first: with a gap of 2,
        // clicks at 1, 2.5 and 4 form one group.
        while (groupEnd < clicks.size() && clicks[groupEnd].t - clicks[groupEnd - 1].t <= options.groupGap) {
            ++groupEnd;
        }
        const double first = clicks[groupBegin].t;
        const double last = clicks[groupEnd - 1].t;

        double s = std::max(first - options.leadIn, 0.0);
        double e = last + options.leadOut;
        if (!(e < duration)) e = duration;
        if (e - s < options.minLength) {
            // Lengthened, and moved back when that would run past the end of the recording.
            e = std::min(s + options.minLength, duration);
            // With the default options and duration 10, a click at 9.5 gives 8.9 to 10, which
            // becomes 8.2 to 10.
            s = std::max(0.0, e - options.minLength);
        }

        double sumX = 0;
        double sumY = 0;
        for (std::size_t i = groupBegin; i < groupEnd; ++i) {
            sumX += clicks[i].x;
            sumY += clicks[i].y;
        }
        const double count = static_cast<double>(groupEnd - groupBegin);
        const NPoint focus{clampUnit(sumX / count), clampUnit(sumY / count)};

        // Overlap makes the difference negative and so merges too. By default, clicks at 2 and 4.5
        // give 1.4 to 3.6 and 3.9 to 6.1, joined as 1.4 to 6.1.
        if (!zooms.empty() && s - zooms.back().end < options.mergeGap) {
            // The latest group weighs half of the merged focus.
            ZoomSegment& previous = zooms.back();
            previous.end = std::max(previous.end, e);
            previous.focus = NPoint{(previous.focus.x + focus.x) / 2, (previous.focus.y + focus.y) / 2};
        } else {
            ZoomSegment zoom;  // a fresh identifier
            zoom.start = s;
            zoom.end = e;
            zoom.scale = options.scale;
            zoom.focus = focus;
            zoom.follow = follow;
            zoom.isAuto = true;
            zooms.push_back(zoom);
        }
        groupBegin = groupEnd;
    }

    // With the default options this only empties recordings of 0.2 s or less, since the
    // lengthening above reaches 1.8 s or the whole recording.
    std::erase_if(zooms, [](const ZoomSegment& z) { return !(z.end - z.start > minKeptLength); });
    return zooms;
}

}  // namespace cvl
