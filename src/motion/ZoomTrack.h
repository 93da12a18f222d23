#pragma once
// Which zoom is in force at a moment, how far it has eased in and where its window lies.
//
// The render plan makes one track per plan from the project's zooms and the slow camera path; the
// renderer asks it for the state of every frame and the editor uses one (without a camera) to map
// a tap on the zoomed preview back to the recorded frame. Immutable once made; any thread may read
// it without a lock.

#include "model/Project.h"
#include "motion/SmoothPath.h"

#include <optional>
#include <vector>

namespace cvl {

// The zoom at one moment: the factor (at least 1) and the centre of the visible window, whose
// width and height are the frame's divided by the factor. Positions follow the NPoint convention.
struct ZoomState {
    double scale = 1;
    NPoint center{0.5, 0.5};

    static ZoomState identity() { return {}; }

    // A state whose window lies wholly inside the frame: a non-finite or below-1 scale becomes 1, a
    // non-finite centre coordinate 0.5, and the centre is pulled in to within half a window of the
    // frame's edges (so at scale 1 it is always the middle).
    static ZoomState clamped(double scale, NPoint center);

    friend bool operator==(const ZoomState&, const ZoomState&) = default;
};

class ZoomTrack {
public:
    // Scales above this act as this.
    static constexpr double maxScale = 6.0;
    // A zoom eases in over this long (or the first third of a shorter zoom) and out likewise.
    static constexpr double maxRamp = 0.7;

    ZoomTrack() = default;
    // Keeps the segments with finite bounds and end > start, stably sorted by start; `camera` is
    // the path that follow zooms centre on (absent without pointer samples).
    ZoomTrack(std::vector<ZoomSegment> segments, std::optional<SmoothPath> camera);

    // The zoom at recording time `at`: the covering segment with the greatest eased weight (the
    // earlier one on a tie), scaled and centred by that weight; the identity when none covers it.
    // Walks the segments only up to the first that starts after `at`.
    ZoomState state(double at) const;
    // Whether a zoom is in force at `at` and fully eased in: its scale then stands still, and only
    // a follow zoom's camera moves the centre. False without a zoom and while one eases in or out.
    bool holds(double at) const;

    const std::vector<ZoomSegment>& segments() const { return segments_; }
    const std::optional<SmoothPath>& camera() const { return camera_; }

private:
    struct Pick {
        const ZoomSegment* segment = nullptr;
        double weight = 0;
    };
    // The covering segment with the greatest eased weight (the earlier one on a tie).
    Pick pick(double at) const;

    std::vector<ZoomSegment> segments_;
    std::optional<SmoothPath> camera_;
};

}  // namespace cvl
