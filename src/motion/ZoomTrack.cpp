/*
 * Turns a list of timed zooms into the scale and window centre in force at a given moment. The
 * constructor filters and sorts the segments, and pick() relies on that order to find the
 * strongest one covering a time; state() and holds() both build on its answer. state() blends from
 * the whole frame towards the chosen zoom by its eased weight, then has ZoomState::clamped() keep
 * the window inside the frame.
 */
#include "motion/ZoomTrack.h"

#include <algorithm>
#include <cmath>

namespace cvl {

namespace {

// 0 exactly at the segment's bounds, a cubic ease-in-out over the ramp, 1 in between.
double weight(const ZoomSegment& segment, double at) {
    const double length = segment.end - segment.start;
    // A 3 s zoom ramps for 0.7 s, a 0.9 s zoom for 0.3 s.
    const double ramp = std::min(ZoomTrack::maxRamp, length / 3);
    if (ramp <= 0) return 1;
    double p = std::min({(at - segment.start) / ramp, (segment.end - at) / ramp, 1.0});
    // Written as a negated comparison so that NaN becomes 0 too.
    if (!(p >= 0)) p = 0;
    if (p < 0.5) return 4 * p * p * p;
    const double q = 2 - 2 * p;
    return 1 - q * q * q / 2;
}

}  // namespace

ZoomState ZoomState::clamped(double scale, NPoint center) {
    if (!std::isfinite(scale)) scale = 1;
    scale = std::max(scale, 1.0);
    // At scale 2 this is 0.25, so each centre coordinate stays within 0.25 to 0.75.
    const double half = 0.5 / scale;
    auto fit = [half](double v) {
        if (!std::isfinite(v)) v = 0.5;
        if (v < half) v = half;
        if (v > 1 - half) v = 1 - half;
        return v;
    };
    return ZoomState{scale, NPoint{fit(center.x), fit(center.y)}};
}

ZoomTrack::ZoomTrack(std::vector<ZoomSegment> segments, std::optional<SmoothPath> camera) : camera_(std::move(camera)) {
    segments_.reserve(segments.size());
    for (ZoomSegment& s : segments) {
        if (std::isfinite(s.start) && std::isfinite(s.end) && s.end > s.start) segments_.push_back(std::move(s));
    }
    std::stable_sort(segments_.begin(), segments_.end(),
                     [](const ZoomSegment& a, const ZoomSegment& b) { return a.start < b.start; });
}

ZoomTrack::Pick ZoomTrack::pick(double at) const {
    Pick best;
    for (const ZoomSegment& segment : segments_) {
        if (segment.start > at) break;
        if (at > segment.end) continue;
        const double w = weight(segment, at);
        if (w > best.weight) best = {&segment, w};
    }
    return best;
}

bool ZoomTrack::holds(double at) const {
    const Pick p = pick(at);
    return p.segment != nullptr && p.weight == 1 && p.segment->scale > 1.0001;
}

ZoomState ZoomTrack::state(double at) const {
    const auto [best, bestWeight] = pick(at);
    if (best == nullptr || bestWeight <= 0 || best->scale <= 1.0001) return ZoomState::identity();

    const double w = bestWeight;
    const double scale = 1 + (std::min(best->scale, maxScale) - 1) * w;
    NPoint focus = best->focus;
    if (best->follow && camera_) {
        if (const std::optional<NPoint> p = camera_->position(at)) focus = *p;
    }
    // At weight 0.5, a scale 3 zoom on x 0.9 gives scale 2 and centre x 0.7.
    const NPoint center{0.5 + (focus.x - 0.5) * w, 0.5 + (focus.y - 0.5) * w};
    return ZoomState::clamped(scale, center);
}

}  // namespace cvl
