#pragma once
// An edited movie described, not rendered: tracks whose segments each point at a span of a source
// asset's track and say where on the composition's clock that span plays and for how long.
// Inserting and scaling only rewrite that list; nothing is decoded or copied until an AssetReader
// reads the composition.
//
// A Composition is a value: copying it copies the description (the source assets are shared,
// immutable). It is built on one thread; a reader takes its own copy when it is made, so later
// changes never reach a reader that is already running.

#include <list>
#include <memory>
#include <vector>

#include "media/Asset.h"
#include "base/MediaTime.h"
#include "media/SampleBuffer.h"

namespace cvl {

// One span of source media placed on the composition's clock. When the durations of sourceRange
// and targetRange differ, the span plays faster (shorter target) or slower (longer target);
// composition time t inside targetRange shows source time
//   sourceRange.start + (t − targetRange.start) × sourceRange.duration / targetRange.duration.
struct CompositionTrackSegment {
    std::shared_ptr<const Asset> asset;  // the source movie
    AssetTrack sourceTrack;              // the track of that movie
    TimeRange sourceRange;               // on the source track's clock
    TimeRange targetRange;               // on the composition's clock

    // Source time shown at composition time t (t is meant to lie inside targetRange).
    MediaTime sourceTime(const MediaTime& t) const;
};

class CompositionTrack {
public:
    TrackID trackID() const { return trackID_; }
    MediaType mediaType() const { return mediaType_; }

    // The media segments in time order; they never overlap. Stretches of the track's time line
    // without a segment (before the first, between two) hold no media: readers see no frame there
    // and mix silence.
    const std::vector<CompositionTrackSegment>& segments() const { return segments_; }

    // From zero to the end of the last segment; zero length for a track without segments.
    TimeRange timeRange() const;

    // Places `range` of `sourceTrack` (a track of `asset`, of this track's media type) at `at`.
    // Whatever this track holds at or after `at` moves later by the range's duration; a segment
    // that spans `at` is split. A time beyond the track's end leaves a gap before the new segment.
    // An empty range changes nothing. Throws MediaError for a null asset, a track of the other
    // media type, or a range or time that is not a finite time with a non-negative start.
    void insertTimeRange(const TimeRange& range, const std::shared_ptr<const Asset>& asset,
                         const AssetTrack& sourceTrack, const MediaTime& at);

private:
    friend class Composition;
    CompositionTrack(TrackID id, MediaType type) : trackID_(id), mediaType_(type) {}
    void scale(const TimeRange& range, const MediaTime& toDuration);

    TrackID trackID_;
    MediaType mediaType_;
    std::vector<CompositionTrackSegment> segments_;
};

class Composition {
public:
    Composition() = default;

    // Adds an empty track. kInvalidTrackID (0) lets the composition choose the identifier (the
    // smallest never used so far, from 1); another identifier is used when it is free. Null when
    // the asked identifier is taken or negative. The pointer stays valid until the track is removed
    // or the composition is destroyed.
    CompositionTrack* addMutableTrack(MediaType type, TrackID preferredTrackID = kInvalidTrackID);

    // Removes the track with that identifier; does nothing when there is none. Its identifier is
    // never handed out again by this composition.
    void removeTrack(TrackID trackID);
    void removeTrack(const CompositionTrack* track);

    // Tracks in the order they were added.
    std::vector<const CompositionTrack*> tracks() const;
    std::vector<const CompositionTrack*> tracks(MediaType type) const;
    CompositionTrack* track(TrackID trackID);
    const CompositionTrack* track(TrackID trackID) const;

    // Changes the length of `range` of the whole composition (every track at once) to
    // `toDuration`: segments inside it play faster or slower, segments across its edges are split
    // there, and everything after it moves by the change in length. A range that is invalid,
    // empty or not finite, or a duration that is not a finite positive time, changes nothing.
    void scaleTimeRange(const TimeRange& range, const MediaTime& toDuration);

    // End of the latest segment of any track; zero when there is none.
    MediaTime duration() const;

private:
    std::list<CompositionTrack> tracks_;
    TrackID nextTrackID_ = 1;
};

}  // namespace cvl
