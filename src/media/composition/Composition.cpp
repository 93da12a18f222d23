/*
 * Keeps the segment lists of a composition's tracks and edits them by inserting and time scaling.
 * Both edits walk the old list in time order, keep, shift or cut each segment, and swap the new
 * list in only at the end, so an exception on the way leaves that track as it was. Cuts go through
 * piece(), which asks sourceTime() for the matching source moment. Segments stay sorted and apart
 * on the target clock, which lets the length queries look at the last segment alone.
 */
#include "media/composition/Composition.h"

#include <algorithm>

#include "base/MediaError.h"

namespace cvl {

namespace {

bool isFiniteRange(const TimeRange& range) {
    return range.isValid() && range.start.isFinite() && range.duration.isFinite();
}

// The part of `segment` between composition times a and b (a < b, both inside its target range).
CompositionTrackSegment piece(const CompositionTrackSegment& segment, const MediaTime& a, const MediaTime& b) {
    CompositionTrackSegment part = segment;
    // The segment's own edges keep their stored source times; only a real cut is computed, so
    // rounding cannot move the outer ends. Source 10–14 s on target 0–2 s, cut at 0.5 s, gives
    // source 10–11 s and 11–14 s.
    const MediaTime sourceStart = a == segment.targetRange.start ? segment.sourceRange.start : segment.sourceTime(a);
    const MediaTime sourceEnd = b == segment.targetRange.end() ? segment.sourceRange.end() : segment.sourceTime(b);
    part.sourceRange = TimeRange::fromStartEnd(sourceStart, sourceEnd);
    part.targetRange = TimeRange::fromStartEnd(a, b);
    return part;
}

}  // namespace

MediaTime CompositionTrackSegment::sourceTime(const MediaTime& t) const {
    const MediaTime offset = t - targetRange.start;
    // Equal durations need no ratio, so normal-speed segments never go through floating point.
    if (sourceRange.duration == targetRange.duration) return sourceRange.start + offset;
    const double ratio = sourceRange.duration.seconds() / targetRange.duration.seconds();
    return sourceRange.start + offset.multipliedBy(ratio);
}

TimeRange CompositionTrack::timeRange() const {
    if (segments_.empty()) return TimeRange::zero();
    // Starts at zero even when the first segment starts later: a leading gap counts.
    return TimeRange::fromStartEnd(MediaTime::zero(), segments_.back().targetRange.end());
}

void CompositionTrack::insertTimeRange(const TimeRange& range, const std::shared_ptr<const Asset>& asset,
                                       const AssetTrack& sourceTrack, const MediaTime& at) {
    if (!asset) throw MediaError(MediaError::Kind::misuse, "no source movie to insert from");
    if (sourceTrack.mediaType != mediaType_) {
        throw MediaError(MediaError::Kind::misuse, std::string("a ") + (sourceTrack.mediaType == MediaType::video ? "video" : "sound") +
                         " track cannot be inserted into a " + (mediaType_ == MediaType::video ? "video" : "sound") +
                         " track");
    }
    if (!isFiniteRange(range) || range.start < MediaTime::zero()) {
        throw MediaError(MediaError::Kind::misuse, "cannot insert the time range " + range.description() + " of " +
                         asset->path().filename().string());
    }
    if (!at.isFinite() || at < MediaTime::zero()) throw MediaError(MediaError::Kind::misuse, "cannot insert media at " + at.description());
    // Leaving here also keeps a segment that spans `at` from being split for nothing.
    if (range.duration == MediaTime::zero()) return;

    std::vector<CompositionTrackSegment> result;
    // At most one segment spans `at`: its second half and the inserted segment are the two extra
    // entries.
    result.reserve(segments_.size() + 2);
    for (const auto& segment : segments_) {
        const MediaTime start = segment.targetRange.start;
        const MediaTime end = segment.targetRange.end();
        if (end <= at) {
            result.push_back(segment);
        } else if (start >= at) {
            CompositionTrackSegment moved = segment;
            // Only the start changes; the duration is stored beside it, so the end moves along.
            moved.targetRange.start = start + range.duration;
            result.push_back(moved);
        } else {
            // Inserting 3 s at 4 s into a segment at 0–10 s leaves pieces at 0–4 s and 7–13 s,
            // with 4–7 s free for the new one.
            result.push_back(piece(segment, start, at));
            CompositionTrackSegment after = piece(segment, at, end);
            after.targetRange.start = after.targetRange.start + range.duration;
            result.push_back(after);
        }
    }
    CompositionTrackSegment inserted{asset, sourceTrack, range, TimeRange(at, range.duration)};
    // Later segments have already moved, so the first one starting at or after `at` is the new
    // segment's successor; with none, it is appended.
    const auto place = std::find_if(result.begin(), result.end(),
                                    [&](const CompositionTrackSegment& s) { return s.targetRange.start >= at; });
    result.insert(place, std::move(inserted));
    segments_ = std::move(result);
}

// Relies on scaleTimeRange() having checked that both durations are positive, since it divides by
// the range's. Shrinking 2–6 s to 2 s gives delta −2 s and factor 0.5; a segment at 0–10 s becomes
// 0–2, 2–4 and 4–8 s.
void CompositionTrack::scale(const TimeRange& range, const MediaTime& toDuration) {
    const MediaTime rangeStart = range.start;
    const MediaTime rangeEnd = range.end();
    const MediaTime delta = toDuration - range.duration;
    const double factor = toDuration.seconds() / range.duration.seconds();
    // Where a time inside the range lands; the range's end lands exactly on its new end, so the
    // scaled pieces and what follows them stay back to back.
    auto inside = [&](const MediaTime& t) {
        if (t == rangeStart) return rangeStart;
        if (t == rangeEnd) return rangeStart + toDuration;
        return rangeStart + (t - rangeStart).multipliedBy(factor);
    };

    std::vector<CompositionTrackSegment> result;
    result.reserve(segments_.size() + 2);
    for (const auto& segment : segments_) {
        const MediaTime start = segment.targetRange.start;
        const MediaTime end = segment.targetRange.end();
        if (end <= rangeStart) {
            result.push_back(segment);
            continue;
        }
        if (start >= rangeEnd) {
            CompositionTrackSegment moved = segment;
            moved.targetRange.start = start + delta;
            result.push_back(moved);
            continue;
        }
        if (start < rangeStart) result.push_back(piece(segment, start, rangeStart));
        const MediaTime a = max(start, rangeStart);
        const MediaTime b = min(end, rangeEnd);
        // The source span must be cut with the old mapping before the target range is replaced;
        // the unchanged source over a new target length is what alters the speed.
        CompositionTrackSegment middle = piece(segment, a, b);
        middle.targetRange = TimeRange::fromStartEnd(inside(a), inside(b));
        // A piece scaled down to no length is dropped, as sourceTime() would divide by its target
        // duration.
        if (middle.targetRange.duration > MediaTime::zero()) result.push_back(middle);
        if (end > rangeEnd) {
            CompositionTrackSegment after = piece(segment, rangeEnd, end);
            after.targetRange.start = after.targetRange.start + delta;
            result.push_back(after);
        }
    }
    segments_ = std::move(result);
}

CompositionTrack* Composition::addMutableTrack(MediaType type, TrackID preferredTrackID) {
    TrackID id = preferredTrackID;
    if (id == kInvalidTrackID) {
        id = nextTrackID_;
    } else if (id < 0 || track(id) != nullptr) {
        return nullptr;
    }
    // Stays above the identifiers handed out, so the automatic choice needs no search: asking for
    // 7 makes the next 8, and asking for 3 afterwards leaves it at 8.
    nextTrackID_ = std::max(nextTrackID_, id + 1);
    tracks_.push_back(CompositionTrack(id, type));
    // The list never relocates its elements, so adding further tracks leaves this pointer valid.
    return &tracks_.back();
}

void Composition::removeTrack(TrackID trackID) {
    tracks_.remove_if([&](const CompositionTrack& t) { return t.trackID() == trackID; });
}

void Composition::removeTrack(const CompositionTrack* track) {
    // Matches by identifier, not address, so a track pointer from a copy of this composition
    // removes its counterpart here.
    if (track != nullptr) removeTrack(track->trackID());
}

std::vector<const CompositionTrack*> Composition::tracks() const {
    std::vector<const CompositionTrack*> all;
    for (const auto& t : tracks_) all.push_back(&t);
    return all;
}

std::vector<const CompositionTrack*> Composition::tracks(MediaType type) const {
    std::vector<const CompositionTrack*> some;
    for (const auto& t : tracks_) {
        if (t.mediaType() == type) some.push_back(&t);
    }
    return some;
}

CompositionTrack* Composition::track(TrackID trackID) {
    for (auto& t : tracks_) {
        if (t.trackID() == trackID) return &t;
    }
    return nullptr;
}

const CompositionTrack* Composition::track(TrackID trackID) const {
    for (const auto& t : tracks_) {
        if (t.trackID() == trackID) return &t;
    }
    return nullptr;
}

void Composition::scaleTimeRange(const TimeRange& range, const MediaTime& toDuration) {
    if (!isFiniteRange(range) || range.duration <= MediaTime::zero()) return;
    if (!toDuration.isFinite() || toDuration <= MediaTime::zero()) return;
    // Tracks get the same range and length, so what follows shifts equally and they stay in step.
    for (auto& t : tracks_) t.scale(range, toDuration);
}

MediaTime Composition::duration() const {
    MediaTime end = MediaTime::zero();
    for (const auto& t : tracks_) {
        // back() needs a non-empty list; tracks without segments add nothing.
        if (!t.segments().empty()) end = max(end, t.segments().back().targetRange.end());
    }
    return end;
}

}  // namespace cvl
