/*
 * Checks how a composition arranges references to media on a timeline. The tests share one asset,
 * opened once for the suite, while each builds its own Composition, edits it through
 * insertTimeRange or scaleTimeRange, and reads the segments back as pairs of seconds. Target spans
 * show where media plays and source spans which part of the asset it comes from, so comparing both
 * reveals splits, shifts and rate changes.
 */
#include "media/composition/Composition.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/MediaError.h"
#include "support/FrameNumberMedia.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

// At 6000 units a second the times used here are whole numbers of units (0.25 s is 1500), so the
// tests can compare for exact equality.
MediaTime sec(double s) { return MediaTime::fromSeconds(s, 6000); }
// Takes a start and an end, whereas the TimeRange constructor takes a start and a duration:
// span(1.5, 2) lasts 0.5 s.
TimeRange span(double from, double to) { return TimeRange::fromStartEnd(sec(from), sec(to)); }

class CompositionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::NumberedMovie movie;
        movie.seconds = 2;
        movie.toneHz = 440;
        const auto file = test::sharedNumberedMovie(movie);  // once per test run
        // A failed ASSERT returns from this function, so with an empty path nothing is opened and
        // asset_ stays null.
        ASSERT_FALSE(file.empty());
        asset_ = Asset::open(file);
    }
    static void TearDownTestSuite() {
        asset_.reset();
    }
    static AssetTrack videoTrack() { return asset_->tracks(MediaType::video).at(0); }
    static AssetTrack audioTrack() { return asset_->tracks(MediaType::audio).at(0); }

    // A gap has no entry of its own; it shows only as a jump between one pair's end and the next
    // pair's start.
    static std::vector<std::pair<double, double>> targets(const CompositionTrack& track) {
        std::vector<std::pair<double, double>> out;
        for (const auto& s : track.segments())
            out.emplace_back(s.targetRange.start.seconds(), s.targetRange.end().seconds());
        return out;
    }
    // Entry i belongs to entry i of targets(). Source 4 to 8 against target 4 to 6 means that the
    // segment plays at twice the speed.
    static std::vector<std::pair<double, double>> sources(const CompositionTrack& track) {
        std::vector<std::pair<double, double>> out;
        for (const auto& s : track.segments())
            out.emplace_back(s.sourceRange.start.seconds(), s.sourceRange.end().seconds());
        return out;
    }

    static inline std::shared_ptr<const Asset> asset_;
};

using Spans = std::vector<std::pair<double, double>>;

TEST_F(CompositionTest, TrackIdentifiersAreChosenOrHonouredAndNeverReused) {
    Composition c;
    CompositionTrack* a = c.addMutableTrack(MediaType::video);
    CompositionTrack* b = c.addMutableTrack(MediaType::audio, kInvalidTrackID);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->trackID(), 1);
    EXPECT_EQ(b->trackID(), 2);
    // Identifier 2 belongs to an audio track, so the refusal also shows that identifiers are
    // unique across media types.
    EXPECT_EQ(c.addMutableTrack(MediaType::video, 2), nullptr) << "a taken identifier gives no track";
    EXPECT_EQ(c.addMutableTrack(MediaType::video, -4), nullptr);
    CompositionTrack* seven = c.addMutableTrack(MediaType::video, 7);
    ASSERT_NE(seven, nullptr);
    EXPECT_EQ(seven->trackID(), 7);

    c.removeTrack(seven);
    EXPECT_EQ(c.track(7), nullptr);
    // Identifiers 3 to 6 were never used, yet the next one is 8: the choice continues after the
    // highest identifier given, even once that track is gone.
    EXPECT_EQ(c.addMutableTrack(MediaType::audio)->trackID(), 8) << "a removed identifier is not handed out again";
    EXPECT_EQ(c.tracks(MediaType::video).size(), 1u);
    EXPECT_EQ(c.tracks(MediaType::audio).size(), 2u);
    c.removeTrack(99);  // nothing there: no effect
    EXPECT_EQ(c.tracks().size(), 3u);
}

TEST_F(CompositionTest, InsertingPlacesSplitsAndMovesLaterMedia) {
    Composition c;
    CompositionTrack* t = c.addMutableTrack(MediaType::video);
    t->insertTimeRange(span(0, 1), asset_, videoTrack(), sec(0));
    t->insertTimeRange(span(1, 2), asset_, videoTrack(), sec(1));
    EXPECT_EQ(targets(*t), (Spans{{0, 1}, {1, 2}}));
    EXPECT_EQ(c.duration(), sec(2));

    // Into the middle of the first segment: it is split and everything after moves by 0.5 s.
    t->insertTimeRange(span(1.5, 2), asset_, videoTrack(), sec(0.25));
    EXPECT_EQ(targets(*t), (Spans{{0, 0.25}, {0.25, 0.75}, {0.75, 1.5}, {1.5, 2.5}}));
    // The split loses no media: the first segment's tail resumes at source 0.25, where its head
    // stopped, on the far side of the inserted piece.
    EXPECT_EQ(sources(*t), (Spans{{0, 0.25}, {1.5, 2}, {0.25, 1}, {1, 2}}));

    // Beyond the end: a gap (no segment) before the new one.
    t->insertTimeRange(span(0, 0.5), asset_, videoTrack(), sec(4));
    EXPECT_EQ(targets(*t).back(), (std::pair<double, double>{4, 4.5}));
    EXPECT_EQ(c.duration(), sec(4.5));
    // The track's range starts at zero and spans the gap from 2.5 to 4.
    EXPECT_EQ(t->timeRange(), span(0, 4.5));

    const auto before = targets(*t);
    t->insertTimeRange(span(1, 1), asset_, videoTrack(), sec(0));
    EXPECT_EQ(targets(*t), before) << "an empty range changes nothing";
}

TEST_F(CompositionTest, InsertingRefusesWrongMediaAndBadTimes) {
    Composition c;
    CompositionTrack* video = c.addMutableTrack(MediaType::video);
    EXPECT_THROW(video->insertTimeRange(span(0, 1), asset_, audioTrack(), sec(0)), MediaError);
    EXPECT_THROW(video->insertTimeRange(span(0, 1), nullptr, videoTrack(), sec(0)), MediaError);
    EXPECT_THROW(video->insertTimeRange(TimeRange(sec(-1), sec(1)), asset_, videoTrack(), sec(0)), MediaError);
    EXPECT_THROW(video->insertTimeRange(TimeRange(sec(0), MediaTime::invalid()), asset_, videoTrack(), sec(0)),
                 MediaError);
    EXPECT_THROW(video->insertTimeRange(span(0, 1), asset_, videoTrack(), MediaTime::positiveInfinity()), MediaError);
    EXPECT_THROW(video->insertTimeRange(span(0, 1), asset_, videoTrack(), sec(-0.5)), MediaError);
    // A refused insertion must leave the track as it was, with no partly added segment.
    EXPECT_TRUE(video->segments().empty());
    EXPECT_EQ(c.duration(), MediaTime::zero());
}

// Three 4-second pieces at rates 1, 2 and 0.5, laid end to end and then scaled from the last
// piece back to the first, so that each range recorded before scaling is still right when scaled.
TEST_F(CompositionTest, PiecesAtRatesOneTwoAndAHalfMakeFourteenSeconds) {
    Composition c;
    CompositionTrack* video = c.addMutableTrack(MediaType::video);
    CompositionTrack* audio = c.addMutableTrack(MediaType::audio);
    struct Piece {
        double from, to, rate;
    };
    // The pieces last 4 / 1 + 4 / 2 + 4 / 0.5 = 4 + 2 + 8 = 14 seconds.
    const Piece pieces[] = {{0, 4, 1}, {4, 8, 2}, {8, 12, 0.5}};
    std::vector<std::pair<TimeRange, double>> placed;
    MediaTime cursor = MediaTime::zero();
    for (const auto& p : pieces) {
        // The source is 2 s long; its later times are still just references until read.
        video->insertTimeRange(span(p.from, p.to), asset_, videoTrack(), cursor);
        audio->insertTimeRange(span(p.from, p.to), asset_, audioTrack(), cursor);
        placed.emplace_back(TimeRange(cursor, sec(p.to - p.from)), p.rate);
        cursor = cursor + sec(p.to - p.from);
    }
    // Scaling moves everything after the range. Taken front to back, shrinking 4 to 8 would shift
    // the third piece to 6 to 10, and its recorded range of 8 to 12 would then cover the wrong
    // media.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        // Dividing the duration by the rate gives the new length: 4 s at rate 0.5 becomes 8 s.
        if (std::abs(it->second - 1) > 0.0001)
            c.scaleTimeRange(it->first, it->first.duration.multipliedBy(1 / it->second));
    }
    EXPECT_EQ(c.duration(), sec(14));
    for (const CompositionTrack* t :
         {static_cast<const CompositionTrack*>(video), static_cast<const CompositionTrack*>(audio)}) {
        // One call on the composition scales both tracks, which keeps picture and sound in step.
        EXPECT_EQ(targets(*t), (Spans{{0, 4}, {4, 6}, {6, 14}}));
        EXPECT_EQ(sources(*t), (Spans{{0, 4}, {4, 8}, {8, 12}}));
    }
    // The mapping back to source time inside each piece.
    EXPECT_EQ(video->segments()[1].sourceTime(sec(5)), sec(6));
    // Target 10 lies 4 s into the piece that starts at 6; at half speed that is 2 s of source, and
    // 8 + 2 = 10. In the double-speed piece, target 5 is 1 s in, hence 4 + 2 = 6.
    EXPECT_EQ(video->segments()[2].sourceTime(sec(10)), sec(10));
}

TEST_F(CompositionTest, ScalingSplitsSegmentsAcrossTheRangeEdges) {
    Composition c;
    CompositionTrack* t = c.addMutableTrack(MediaType::video);
    t->insertTimeRange(span(0, 2), asset_, videoTrack(), sec(0));
    t->insertTimeRange(span(0, 2), asset_, videoTrack(), sec(2));
    c.scaleTimeRange(span(1, 3), sec(1));  // twice as fast over 1…3
    // Cuts at 1 and 3 leave four parts. The two inside the range shrink from 1 s to 0.5 s each,
    // and the last moves from 3 to 2 without changing length.
    EXPECT_EQ(targets(*t), (Spans{{0, 1}, {1, 1.5}, {1.5, 2}, {2, 3}}));
    EXPECT_EQ(sources(*t), (Spans{{0, 1}, {1, 2}, {0, 1}, {1, 2}}));
    EXPECT_EQ(c.duration(), sec(3));

    // Nothing happens for input that makes no sense.
    const auto before = targets(*t);
    // Unlike insertTimeRange, which throws on bad times, scaling ignores an empty or endless range
    // and a zero or invalid new duration.
    c.scaleTimeRange(span(1, 1), sec(4));
    c.scaleTimeRange(span(0, 1), MediaTime::zero());
    c.scaleTimeRange(span(0, 1), MediaTime::invalid());
    c.scaleTimeRange(TimeRange(sec(0), MediaTime::positiveInfinity()), sec(1));
    EXPECT_EQ(targets(*t), before);
}

TEST_F(CompositionTest, ACopyIsIndependentOfItsOriginal) {
    Composition c;
    c.addMutableTrack(MediaType::video)->insertTimeRange(span(0, 1), asset_, videoTrack(), sec(0));
    const Composition copy = c;
    // Changes a track that existed when the copy was made; if the two shared track objects, the
    // copy would grow to 2 s as well.
    c.track(1)->insertTimeRange(span(0, 1), asset_, videoTrack(), sec(1));
    c.addMutableTrack(MediaType::audio);
    EXPECT_EQ(copy.duration(), sec(1));
    EXPECT_EQ(copy.tracks().size(), 1u);
    EXPECT_EQ(c.duration(), sec(2));
}

}  // namespace
}  // namespace cvl
