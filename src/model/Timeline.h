#pragma once
// The mapping between recording time (a position in the recorded movie, which all project data
// uses) and output time (a position in the edited result): the pieces of the recording left after
// the trim and the cuts, each with the rate at which it plays. Built whole from a duration and the
// edit settings, then never changed, so any thread may read a copy without locking.

#include <vector>

#include "model/Project.h"

namespace cvl {

class Timeline {
public:
    // A pair (start, end) of seconds of recording time.
    struct Range {
        double start = 0;
        double end = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    // One played part of the recording: recording time start...end at rate factor, beginning at
    // output time outStart. Its output length is (end - start) / factor.
    struct Piece {
        double start = 0;
        double end = 0;
        double factor = 1;
        double outStart = 0;
        friend bool operator==(const Piece&, const Piece&) = default;
    };

    // Pieces shorter than this much recording time are dropped.
    static constexpr double minimumPieceLength = 1.0 / 60.0;
    static constexpr double slowestRate = 0.25;
    static constexpr double fastestRate = 16;

    // An empty timeline: no pieces, duration 0.
    Timeline() = default;
    // Always succeeds: a duration that is not finite or is negative counts as 0, and trims, cuts
    // and speed spans are clamped or ignored where they make no sense.
    Timeline(double sourceDuration, const EditSettings& edit);

    // The recording's duration as cleaned when the timeline was built.
    double sourceDuration() const { return sourceDuration_; }
    // In increasing recording time, never overlapping, each at least minimumPieceLength long,
    // factor within slowestRate...fastestRate, laid end to end in output time from 0.
    const std::vector<Piece>& pieces() const { return pieces_; }

    // Total output length; 0 without pieces.
    double outputDuration() const noexcept;

    // Recording time shown at an output time: a binary search, no allocation (runs for every
    // composed frame). On a boundary between pieces the later piece's start; at or beyond the end
    // the last piece's end; not finite, zero or negative the first piece's start; 0 without pieces.
    double sourceTime(double output) const noexcept;

    // Output time of a recording time: a time inside a cut, before the trim start or inside a
    // dropped piece maps to the start of the next piece that plays; after the last piece (or NaN)
    // to outputDuration(). A linear walk, meant for user actions.
    double outputTimeClamped(double source) const noexcept;

    // The ranges with finite ends and start < end, sorted by start, overlapping or touching ones
    // joined.
    static std::vector<Range> merged(std::vector<Range> ranges);
    // The parts of from...to that none of the ranges covers, in order.
    static std::vector<Range> subtract(std::vector<Range> ranges, double from, double to);

    friend bool operator==(const Timeline&, const Timeline&) = default;

private:
    double sourceDuration_ = 0;
    std::vector<Piece> pieces_;
};

}  // namespace cvl
