#pragma once
// Zooms made from the clicks of a recording: clicks close together in time form a group, each
// group gets one zoom from a little before its first click to a little after its last, zooms
// that would follow each other too closely are merged and very short ones are dropped.
// Pure computation; callers decide what becomes of a project's existing zooms.

#include "model/Project.h"

#include <span>
#include <vector>

namespace cvl {

struct AutoZoom {
    // Seconds, except scale. The defaults are the values every caller passes.
    struct Options {
        double groupGap = 2.0;   // a click joins the group when at most this long after its last click
        double leadIn = 0.6;     // a zoom starts this long before its group's first click
        double leadOut = 1.6;    // and ends this long after its group's last click
        double minLength = 1.8;  // shortest zoom before merging and dropping
        double mergeGap = 0.8;   // a zoom starting sooner than this after the previous one's end joins it
        double scale = 2.0;      // the scale of every automatic zoom
    };

    // Zooms longer than this survive.
    static constexpr double minKeptLength = 0.2;

    // One automatic zoom (fresh identifier, isAuto set, follow as given) per group of clicks, in
    // ascending order of start and never overlapping. Both buttons count; clicks with a time that
    // is not finite, negative or past `duration` are ignored. Empty when `duration` is not
    // positive or no click is usable.
    static std::vector<ZoomSegment> segments(std::span<const ClickEvent> from, double duration, bool follow,
                                             const Options& options);
};

}  // namespace cvl
