/*
 * Turns a trim, cuts and speed spans into a list of played pieces, then converts times in both
 * directions over that list. The constructor does the building: the trim bounds a window,
 * subtract() takes the cuts out of it, cleanSpeeds() makes the speed spans disjoint, and walking
 * the two together gives pieces whose output starts are running sums. The queries only read
 * pieces_ and rely on its order: sourceTime() searches by outStart, outputTimeClamped() walks by
 * start.
 */
#include "model/Timeline.h"

#include <algorithm>
#include <cmath>

namespace cvl {

namespace {

struct CleanSpan {
    double start;
    double end;
    double factor;
};

// Speed spans with an end after their start and a finite factor, sorted by start (stable), each
// moved to begin where the one before it ends so that none overlap.
std::vector<CleanSpan> cleanSpeeds(const std::vector<SpeedSpan>& speeds) {
    std::vector<CleanSpan> usable;
    for (const auto& s : speeds)
        if (s.end > s.start && std::isfinite(s.factor)) usable.push_back({s.start, s.end, s.factor});
    std::stable_sort(usable.begin(), usable.end(),
                     [](const CleanSpan& a, const CleanSpan& b) { return a.start < b.start; });

    std::vector<CleanSpan> result;
    for (auto span : usable) {
        // The earlier start wins an overlap: 0 to 4 and 3 to 6 become 0 to 4 and 4 to 6. A span
        // wholly inside its predecessor now starts past its own end, so the next test drops it.
        if (!result.empty() && result.back().end > span.start) span.start = result.back().end;
        if (span.end > span.start) result.push_back(span);
    }
    return result;
}

}  // namespace

Timeline::Timeline(double sourceDuration, const EditSettings& edit) {
    const double duration = std::isfinite(sourceDuration) && sourceDuration >= 0 ? sourceDuration : 0;
    double trimStart = std::isfinite(edit.trimStart) ? edit.trimStart : 0;
    trimStart = std::min(duration, std::max(0.0, trimStart));
    double trimEnd = edit.trimEnd && std::isfinite(*edit.trimEnd) ? *edit.trimEnd : duration;
    // A trim end before the trim start collapses onto it. With duration 10, a trim of 8 to 3
    // becomes 8 to 8, which leaves no pieces.
    trimEnd = std::min(duration, std::max(trimStart, trimEnd));

    std::vector<Timeline::Range> cuts;
    cuts.reserve(edit.cuts.size());
    for (const auto& cut : edit.cuts) cuts.push_back({cut.start, cut.end});
    const auto kept = subtract(std::move(cuts), trimStart, trimEnd);
    const auto spans = cleanSpeeds(edit.speeds);

    std::vector<Piece> raw;
    for (const auto& [a, b] : kept) {
        double cursor = a;
        for (const auto& span : spans) {
            // Taking part is judged against the range's start, not the cursor.
            if (!(span.end > a && span.start < b)) continue;
            // The lower limit also catches zero and negative factors, which keeps the division by
            // factor below meaningful.
            const double rate = std::max(slowestRate, span.factor);
            if (span.start > cursor) raw.push_back({cursor, span.start, 1, 0});
            // A span may stick out of the range at either side. For range 2 to 10 and span 1 to 4
            // at rate 2, this gives 2 to 4 at rate 2, and the rest, 4 to 10, follows at rate 1.
            const double lo = std::max(cursor, span.start);
            const double hi = std::min(b, span.end);
            if (hi > lo) raw.push_back({lo, hi, std::min(fastestRate, rate), 0});
            cursor = std::max(cursor, hi);
        }
        if (b > cursor) raw.push_back({cursor, b, 1, 0});
    }

    double outTime = 0;
    for (auto piece : raw) {
        const double length = piece.end - piece.start;
        if (!(length >= minimumPieceLength)) continue;  // also drops a NaN length
        // A dropped piece never reaches this point, so it takes no output time and the next one
        // closes up. Pieces 0 to 4 at rate 2 and 4 to 10 at rate 1 start at output 0 and 2.
        piece.outStart = outTime;
        outTime += length / piece.factor;
        pieces_.push_back(piece);
    }
    sourceDuration_ = duration;
}

double Timeline::outputDuration() const noexcept {
    if (pieces_.empty()) return 0;
    const Piece& last = pieces_.back();
    return last.outStart + (last.end - last.start) / last.factor;
}

double Timeline::sourceTime(double output) const noexcept {
    if (pieces_.empty()) return 0;
    if (!std::isfinite(output) || output <= 0) return pieces_.front().start;

    std::size_t lo = 0;
    std::size_t hi = pieces_.size() - 1;
    while (lo < hi) {
        // Rounded up because lo = mid must make progress: with lo 0 and hi 1, rounding down would
        // give 0 forever.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (output >= pieces_[mid].outStart)
            lo = mid;
        else
            hi = mid - 1;
    }
    const Piece& p = pieces_[lo];
    if (output >= p.outStart + (p.end - p.start) / p.factor) return p.end;
    return p.start + p.factor * (output - p.outStart);
}

double Timeline::outputTimeClamped(double source) const noexcept {
    // Touching pieces both contain their shared boundary. The first one wins, and its output end
    // equals the next one's outStart.
    for (const Piece& p : pieces_)
        if (p.start <= source && source <= p.end) return p.outStart + (source - p.start) / p.factor;
    for (const Piece& p : pieces_)
        if (p.start > source) return p.outStart;
    return outputDuration();
}

std::vector<Timeline::Range> Timeline::merged(std::vector<Timeline::Range> ranges) {
    // Must come before the sort, since a NaN start would break the ordering that std::stable_sort
    // requires.
    std::erase_if(ranges, [](const Timeline::Range& r) {
        return !(std::isfinite(r.start) && std::isfinite(r.end) && r.start < r.end);
    });
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const Timeline::Range& a, const Timeline::Range& b) { return a.start < b.start; });
    std::vector<Timeline::Range> result;
    for (const auto& r : ranges) {
        if (!result.empty() && result.back().end >= r.start)
            result.back().end = std::max(result.back().end, r.end);
        else
            result.push_back(r);
    }
    return result;
}

std::vector<Timeline::Range> Timeline::subtract(std::vector<Timeline::Range> ranges, double from, double to) {
    std::vector<Timeline::Range> result;
    double cursor = from;
    for (const auto& [s, t] : merged(std::move(ranges))) {
        // The cursor is the end of what has been handled so far. Taking 0 to 3 and 5 to 6 out of 2
        // to 10 moves it to 3, emits 3 to 5, moves it to 6, and the final test emits 6 to 10.
        if (cursor >= t) continue;
        if (s >= to) break;
        if (cursor < s) result.push_back({cursor, s});
        cursor = std::max(cursor, t);
    }
    if (to > cursor) result.push_back({cursor, to});
    return result;
}

}  // namespace cvl
