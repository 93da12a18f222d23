#pragma once
// Where samples fall on a movie's time line: the source time that is media time 0 (the session
// start) and the source time at which every track ends (the session end, possibly not known yet).
// Plain values, copied into each encoder step under the writer's lock.

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

#include "media/AvTime.h"
#include "base/MediaTime.h"

namespace cvl {

struct SessionTiming {
    MediaTime start;  // invalid until the session starts
    MediaTime end;    // invalid until endSession

    bool started() const { return start.isNumeric(); }
    bool hasEnd() const { return end.isNumeric(); }
    // Media time of a source time.
    MediaTime relative(MediaTime sourceTime) const { return sourceTime - start; }
    // Whether a source time lies at or after the end (never, while the end is not known).
    bool isPastEnd(MediaTime sourceTime) const { return hasEnd() && sourceTime >= end; }
    // The movie's length, valid only with an end.
    MediaTime length() const { return end - start; }
    std::int64_t length(AVRational timeBase) const { return toAvTime(length(), timeBase); }
};

}  // namespace cvl
