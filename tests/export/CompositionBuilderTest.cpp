#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export/CompositionBuilder.h"
#include "media/PreviewProxy.h"
#include "media/Yuv420.h"
#include "media/composition/AssetReader.h"
#include "model/CVLError.h"
#include "render/Compositor.h"
#include "render/FrameRenderer.h"
#include "render/RenderPlan.h"
#include "support/ProjectFixture.h"
#include "support/RawMovie.h"

namespace cvl {
namespace {

constexpr Layout::Size kSize{320, 180};

MediaTime sec(double s) { return MediaTime::fromSeconds(s, 6000); }

BuiltComposition build(const test::ProjectFolder& folder, bool includeAudio = true, std::int64_t fps = 30) {
    return CompositionBuilder::build(folder.project, folder.path(), kSize, fps, includeAudio).get();
}

// A lossless grey screen recording of `width` x `height` pixels whose luma at column x and row y
// is `luma(x, y)` (truncated to 8 bits), in a project that draws the screen alone (no padding,
// corners, shadow or pointer) with one zoom of 2 from 1 s to `zoomEnd`.
bool makeScreenOnly(test::ProjectFolder& folder, int width, int height, double seconds,
                    const std::function<double(int, int)>& luma, double zoomEnd) {
    std::vector<std::uint8_t> picture(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) picture[std::size_t(y) * std::size_t(width) + std::size_t(x)] = test::geqByte(luma(x, y));
    const test::RawVideo video{width, height, 30, test::framesLasting(seconds, 30), "yuv420p"};
    const auto screen = [&](const std::filesystem::path& to) {
        return test::pipeRawVideo(video, "-c:v libx264 -qp 0 -g 30 " + test::shellQuote(to), [&](int, test::RawPlanes& planes) {
            std::copy(picture.begin(), picture.end(), planes.plane[0].data);
            for (int i : {1, 2}) std::fill_n(planes.plane[i].data, planes.plane[i].width * planes.plane[i].height, 128);
        });
    };
    if (!folder.make(test::RecordingSpec().size(width, height).lasting(seconds).sound({}), screen)) return false;
    Project& p = folder.project;
    p.edit.padding = 0;
    p.edit.cornerRadius = 0;
    p.edit.shadow = 0;
    p.edit.showCursor = false;
    p.edit.clickRipple = false;
    ZoomSegment zoom;
    zoom.start = 1;
    zoom.end = zoomEnd;
    zoom.scale = 2;
    zoom.follow = false;
    p.edit.zooms = {zoom};
    return true;
}

// A fine wave in both directions: a picture scaled twice, to another size or half a pixel off shows.
double fineWave(int x, int y) { return 128 + 60 * std::sin(2 * M_PI * x / 16) + 40 * std::sin(2 * M_PI * y / 12); }

template <class F>
CVLError buildError(F&& call) {
    try {
        call();
    } catch (const CVLError& e) {
        return e;
    }
    ADD_FAILURE() << "no CVLError";
    return CVLError::cancelled();
}

TEST(CompositionBuilder, LaysOutScreenSoundAndWebcamTracksInOrder) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(3).sound({3, 3}).webcam(3)));
    const BuiltComposition built = build(folder);

    const auto tracks = built.composition.tracks();
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0]->mediaType(), MediaType::video);
    EXPECT_EQ(tracks[1]->mediaType(), MediaType::audio);
    EXPECT_EQ(tracks[2]->mediaType(), MediaType::audio);
    EXPECT_EQ(tracks[3]->mediaType(), MediaType::video);
    EXPECT_EQ(built.screenTrackID, tracks[0]->trackID());
    EXPECT_EQ(built.webcamTrackID, std::optional<TrackID>(tracks[3]->trackID()));
    EXPECT_EQ(built.composition.duration(), sec(3));
    EXPECT_DOUBLE_EQ(built.timeline.outputDuration(), 3.0);

    // The video composition goes through the compositor with the plan's size and track ids.
    ASSERT_EQ(built.videoComposition.instructions.size(), 1u);
    const auto* instruction = dynamic_cast<const CVLInstruction*>(built.videoComposition.instructions[0].get());
    ASSERT_NE(instruction, nullptr);
    EXPECT_EQ(instruction->timeRange(), TimeRange(MediaTime::zero(), sec(3)));
    EXPECT_EQ(instruction->requiredSourceTrackIDs(),
              (std::optional<std::vector<TrackID>>{{built.screenTrackID, *built.webcamTrackID}}));
    EXPECT_EQ(instruction->plan()->screenTrackID(), built.screenTrackID);
    EXPECT_EQ(built.videoComposition.renderSize, (Size{320, 180}));
    EXPECT_EQ(built.videoComposition.frameDuration, MediaTime(1, 30));
    ASSERT_TRUE(built.videoComposition.customVideoCompositor);
    EXPECT_NE(std::dynamic_pointer_cast<CVLCompositor>(built.videoComposition.customVideoCompositor()), nullptr);
}

TEST(CompositionBuilder, SoundAndWebcamAreLeftOutWhenAskedOrMissing) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(2).sound({2, 2}).webcam(2)));

    const BuiltComposition silent = build(folder, /*includeAudio=*/false);
    EXPECT_TRUE(silent.composition.tracks(MediaType::audio).empty());
    EXPECT_TRUE(silent.webcamTrackID.has_value());

    folder.project.edit.showWebcam = false;
    const BuiltComposition noWebcam = build(folder);
    EXPECT_FALSE(noWebcam.webcamTrackID.has_value());
    EXPECT_EQ(noWebcam.composition.tracks(MediaType::video).size(), 1u);

    // A webcam file that is gone, or is not a movie, is silently no webcam.
    folder.project.edit.showWebcam = true;
    std::filesystem::remove(folder / "webcam.mov");
    EXPECT_FALSE(build(folder).webcamTrackID.has_value());
    std::ofstream(folder / "webcam.mov") << "not a movie";
    const BuiltComposition broken = build(folder);
    EXPECT_FALSE(broken.webcamTrackID.has_value());
    EXPECT_EQ(broken.composition.tracks(MediaType::audio).size(), 2u);
}

TEST(CompositionBuilder, FailuresInTheirOrder) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(2).sound({})));

    // Only the last path component of the stored name is looked up.
    folder.project.meta.videoFile = "/somewhere/else/screen.mov";
    EXPECT_NO_THROW(build(folder));

    folder.project.meta.videoFile = "gone.mov";
    const CVLError missing = buildError([&] { build(folder); });
    EXPECT_EQ(missing.kind(), CVLError::Kind::cannotRead);
    EXPECT_EQ(missing.detail(), "The recording file is missing.");
    EXPECT_EQ(missing.description(), "The recording could not be read. The recording file is missing.");

    // A file that is not a movie: the media layer's own error, unchanged.
    std::ofstream(folder / "junk.mov") << "junk";
    folder.project.meta.videoFile = "junk.mov";
    EXPECT_THROW(build(folder), MediaError);

    // A movie without video.
    ASSERT_TRUE(test::runQuietly("ffmpeg -nostdin -y -f lavfi -i sine=duration=1 -c:a aac " +
                                 test::shellQuote(folder / "sound.mov")));
    folder.project.meta.videoFile = "sound.mov";
    EXPECT_EQ(buildError([&] { build(folder); }).kind(), CVLError::Kind::noVideo);

    // A still picture where the movie belongs: no video either, told apart by the media error's kind.
    ASSERT_TRUE(test::runQuietly("ffmpeg -nostdin -y -f lavfi -i color=red:size=32x32 -frames:v 1 -c:v png -f image2 " +
                                 test::shellQuote(folder / "still.mov")));
    folder.project.meta.videoFile = "still.mov";
    EXPECT_EQ(buildError([&] { build(folder); }).kind(), CVLError::Kind::noVideo);

    folder.project.meta.videoFile = "screen.mov";
    folder.project.edit.trimStart = 1;
    folder.project.edit.trimEnd = 1;
    EXPECT_EQ(buildError([&] { build(folder); }).kind(), CVLError::Kind::nothingLeft);
}

TEST(CompositionBuilder, SourceDurationIsTheShortestOfMovieTrackAndRecording) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(3).sound({3})));
    const struct {
        double recorded;
        double expected;
    } cases[] = {{2.5, 2.5}, {0, 3.0}, {-1, 3.0}, {10, 3.0}};
    for (const auto& c : cases) {
        folder.project.meta.duration = c.recorded;
        const BuiltComposition built = build(folder);
        const auto& pieces = built.timeline.pieces();
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_NEAR(pieces.back().end, c.expected, 0.02) << c.recorded;
    }
}

TEST(CompositionBuilder, RatesScaleEachPieceFromTheLastToTheFirst) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().size(160, 100).lasting(12).sound({12})));
    folder.project.edit.speeds = {SpeedSpan{UUID::random(), 4, 8, 2.0}, SpeedSpan{UUID::random(), 8, 12, 0.5}};
    const BuiltComposition built = build(folder);
    EXPECT_EQ(built.composition.duration(), sec(14));

    const auto& segments = built.composition.track(built.screenTrackID)->segments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].targetRange, TimeRange(sec(0), sec(4)));
    EXPECT_EQ(segments[1].targetRange, TimeRange(sec(4), sec(2)));
    EXPECT_EQ(segments[1].sourceRange, TimeRange(sec(4), sec(4)));
    EXPECT_EQ(segments[2].targetRange, TimeRange(sec(6), sec(8)));
    EXPECT_EQ(segments[2].sourceRange, TimeRange(sec(8), sec(4)));
    // Sound is re-timed with the picture.
    const auto& sound = built.composition.tracks(MediaType::audio).at(0)->segments();
    ASSERT_EQ(sound.size(), 3u);
    EXPECT_EQ(sound[1].targetRange, TimeRange(sec(4), sec(2)));

    // A rate within 0.0001 of 1 is left alone.
    folder.project.edit.speeds = {SpeedSpan{UUID::random(), 4, 8, 1.00005}};
    EXPECT_EQ(build(folder).composition.duration(), sec(12));
}

TEST(CompositionBuilder, TrimsAndCutsLeaveOnlyTheKeptPieces) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(4).sound({4, 1.5})));
    folder.project.edit.trimStart = 0.5;
    folder.project.edit.trimEnd = 3.5;
    folder.project.edit.cuts = {TimeSpan{UUID::random(), 1.0, 2.0}};
    const BuiltComposition built = build(folder);
    EXPECT_EQ(built.composition.duration(), sec(2));

    const auto& screen = built.composition.track(built.screenTrackID)->segments();
    ASSERT_EQ(screen.size(), 2u);
    EXPECT_EQ(screen[0].sourceRange, TimeRange(sec(0.5), sec(0.5)));
    EXPECT_EQ(screen[1].sourceRange, TimeRange(sec(2.0), sec(1.5)));
    EXPECT_EQ(screen[1].targetRange.start, sec(0.5));

    // The 1.5 s sound track covers the first piece only; the second gets none.
    const auto audio = built.composition.tracks(MediaType::audio);
    ASSERT_EQ(audio.size(), 2u);
    ASSERT_EQ(audio[1]->segments().size(), 1u);
    EXPECT_EQ(audio[1]->segments()[0].targetRange, TimeRange(sec(0), sec(0.5)));
    EXPECT_EQ(audio[0]->segments().size(), 2u);
}

// The preview copy stands in for the screen movie's pictures only: the same pieces at the same
// source times read from the copy, the sound from the movie.
TEST(CompositionBuilder, PicturesFromThePreviewCopyAndEverythingElseFromTheMovie) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(4).sound({4})));
    folder.project.edit.cuts = {TimeSpan{UUID::random(), 1.0, 2.0}};
    const auto movie = folder.path() / "screen.mov";
    ASSERT_TRUE(previewproxy::make(movie, previewproxy::pathFor(movie)));
    const BuiltComposition fromMovie = build(folder);
    const BuiltComposition fromCopy =
        CompositionBuilder::buildNow(folder.project, folder.path(), kSize, 30, true, previewproxy::pathFor(movie));

    EXPECT_EQ(fromCopy.composition.duration(), fromMovie.composition.duration());
    const auto& copied = fromCopy.composition.track(fromCopy.screenTrackID)->segments();
    const auto& original = fromMovie.composition.track(fromMovie.screenTrackID)->segments();
    ASSERT_EQ(copied.size(), original.size());
    for (std::size_t i = 0; i < copied.size(); ++i) {
        EXPECT_EQ(copied[i].asset->path(), previewproxy::pathFor(movie));
        EXPECT_EQ(copied[i].sourceRange, original[i].sourceRange);
        EXPECT_EQ(copied[i].targetRange, original[i].targetRange);
    }
    const auto sound = fromCopy.composition.tracks(MediaType::audio);
    ASSERT_EQ(sound.size(), 1u);
    ASSERT_FALSE(sound[0]->segments().empty());
    EXPECT_EQ(sound[0]->segments()[0].asset->path(), movie);
}

TEST(CompositionBuilder, WebcamIsPlacedByItsOffset) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(6).sound({}).webcam(4, 2.0)));
    folder.project.edit.trimStart = 1.0;
    folder.project.edit.trimEnd = 5.0;
    const BuiltComposition built = build(folder);
    ASSERT_TRUE(built.webcamTrackID);
    const auto& segments = built.composition.track(*built.webcamTrackID)->segments();
    ASSERT_EQ(segments.size(), 1u);
    // Webcam media 0...3 s fills the piece from its second second on.
    EXPECT_EQ(segments[0].sourceRange, TimeRange(sec(0), sec(3)));
    EXPECT_EQ(segments[0].targetRange, TimeRange(sec(1), sec(3)));

    // A webcam that starts after the last kept piece ends is removed.
    folder.project.meta.webcamOffset = 5.5;
    const BuiltComposition late = build(folder);
    EXPECT_FALSE(late.webcamTrackID.has_value());
    EXPECT_EQ(late.composition.tracks(MediaType::video).size(), 1u);
}

TEST(CompositionBuilder, VideoCompositionRecipe) {
    test::ProjectFolder folder;
    ASSERT_TRUE(folder.make(test::RecordingSpec().lasting(1).sound({})));
    const Timeline timeline(1, folder.project.edit);
    const auto plan = RenderPlan::make(folder.project, folder.path(), {640, 360}, timeline, 1, std::nullopt);
    const struct {
        std::int64_t fps;
        MediaTime frame;
    } cases[] = {{30, {1, 30}}, {1, {1, 1}}, {0, {1, 1}}, {-5, {1, 1}}, {240, {1, 120}}, {120, {1, 120}}};
    const Composition empty;
    for (const auto& c : cases) {
        const VideoComposition vc = CompositionBuilder::makeVideoComposition(empty, plan, c.fps);
        EXPECT_EQ(vc.frameDuration, c.frame) << c.fps;
        EXPECT_EQ(vc.frameDuration.value(), 1);
        EXPECT_EQ(vc.renderSize, (Size{640, 360}));
        ASSERT_EQ(vc.instructions.size(), 1u);
        EXPECT_EQ(vc.instructions[0]->timeRange(), TimeRange(MediaTime::zero(), MediaTime::zero()));
        EXPECT_EQ(vc.instructions[0]->requiredSourceTrackIDs(), (std::optional<std::vector<TrackID>>{{1}}));
    }
}

// The screen is read at the size it is drawn at: a fraction of its stored size that follows the
// zoom, never below what the frame shows. A recording of one-pixel stripes keeps them only where
// it is read whole: unzoomed, the 640-wide screen is shown 576 wide, but at double zoom it is
// shown 1152 wide, so it must be read at its full 640 again or the stripes would be lost.
TEST(CompositionBuilder, ScreenIsReadAtTheSizeItIsDrawnAtAndKeepsFullDetailWhenZoomed) {
    test::ProjectFolder folder;
    ASSERT_TRUE(makeScreenOnly(folder, 640, 400, 3, [](int x, int) { return 235 * (x % 2) + 16 * (1 - x % 2); }, 2.6));
    const Project& p = folder.project;
    const BuiltComposition built = CompositionBuilder::build(p, folder.path(), {640, 360}, 30, false).get();

    // The fraction asked for, through the zoom's ramps: never less than the drawn size.
    const auto* instruction = dynamic_cast<const CVLInstruction*>(built.videoComposition.instructions.at(0).get());
    ASSERT_NE(instruction, nullptr);
    const RenderPlan& plan = *instruction->plan();
    const double shown = 576;  // the screen's width in the frame, unzoomed
    for (double t = 0; t < 3; t += 0.05) {
        const double scale = instruction->sourceScale(built.screenTrackID, sec(t), {640, 400});
        const double drawn = shown * plan.zoom().state(plan.sourceTime(t)).scale;
        EXPECT_GE(scale * 640, std::min(drawn, 640.0) - 1e-6) << "at " << t << " s";
        EXPECT_LE(scale, 1.0) << "at " << t << " s";
        if (drawn == shown) {
            EXPECT_DOUBLE_EQ(scale, 0.9) << "unzoomed at " << t << " s";
        }
    }

    AssetReader reader(built.composition);
    auto output = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{built.screenTrackID},
                                                                      built.videoComposition);
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    // Mean step between neighbouring pixels across the middle rows of a frame.
    auto detail = [](const PixelBuffer& frame) {
        double sum = 0;
        int n = 0;
        for (int y = 150; y < 210; ++y)
            for (int x = 200; x < 440; ++x, ++n)
                sum += std::abs(int(frame.at(x, y) >> 8 & 255u) - int(frame.at(x + 1, y) >> 8 & 255u));
        return sum / n;
    };
    bool sawZoomed = false;
    for (auto s = output->copyNextSampleBuffer(); s.isValid(); s = output->copyNextSampleBuffer()) {
        const double t = s.presentationTime().seconds();
        ASSERT_TRUE(s.imageBuffer());
        if (plan.zoom().state(plan.sourceTime(t)).scale == 2) {
            sawZoomed = true;
            // Whole stripes enlarged twice: two light, two dark.
            EXPECT_GT(detail(*s.imageBuffer()), 60) << "at " << t << " s";
        }
    }
    EXPECT_TRUE(sawZoomed);
}

// A screen shown larger than recorded, unzoomed, is enlarged by the reader to the size it is shown
// and then copied pixel for pixel; zoomed, it is read at its stored size as before. The screen is a
// fine wave, so a picture enlarged twice, to another size or placed half a pixel off shows.
TEST(CompositionBuilder, UnzoomedScreenShownLargerIsEnlargedOnceByTheReader) {
    test::ProjectFolder folder;
    ASSERT_TRUE(makeScreenOnly(folder, 320, 200, 2, fineWave, 1.9));
    const Project& p = folder.project;
    // 320 x 200 shown 576 x 360 (1.8 times) in the middle of a 640 x 360 frame.
    const BuiltComposition built = CompositionBuilder::build(p, folder.path(), {640, 360}, 30, false).get();
    const auto* instruction = dynamic_cast<const CVLInstruction*>(built.videoComposition.instructions.at(0).get());
    ASSERT_NE(instruction, nullptr);
    const RenderPlan& plan = *instruction->plan();
    auto zoomAt = [&](double t) { return plan.zoom().state(plan.sourceTime(t)).scale; };
    for (double t = 0; t < 2; t += 0.05) {
        const double scale = instruction->sourceScale(built.screenTrackID, sec(t), {320, 200});
        if (zoomAt(t) == 1) {
            EXPECT_DOUBLE_EQ(scale, 1.8) << "at " << t << " s";
        } else {
            EXPECT_LE(scale, 1.0) << "at " << t << " s";
        }
    }

    AssetReader reader(built.composition);
    auto output = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{built.screenTrackID},
                                                                      built.videoComposition);
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    // The wave's green level at a frame pixel, sampled where a single enlargement puts it.
    auto expected = [](int x, int y) {
        const double sx = (x + 0.5 - 32) / 1.8 - 0.5, sy = (y + 0.5) / 1.8 - 0.5;
        const double luma = 128 + 60 * std::sin(2 * M_PI * sx / 16) + 40 * std::sin(2 * M_PI * sy / 12);
        return (luma - 16) * 255 / 219;
    };
    int unzoomed = 0;
    for (auto s = output->copyNextSampleBuffer(); s.isValid(); s = output->copyNextSampleBuffer()) {
        const double t = s.presentationTime().seconds();
        ASSERT_TRUE(s.imageBuffer());
        if (zoomAt(t) != 1) continue;
        ++unzoomed;
        // The converter's levels differ from the formula's by a few steps everywhere alike; what
        // matters is the wave's shape and place around that offset.
        std::vector<double> error;
        for (int y = 8; y < 352; y += 3)
            for (int x = 40; x < 600; x += 3)
                error.push_back(double(s.imageBuffer()->at(x, y) >> 8 & 255u) - expected(x, y));
        double offset = 0;
        for (double e : error) offset += e;
        offset /= double(error.size());
        double worst = 0, sum = 0;
        for (double e : error) {
            worst = std::max(worst, std::abs(e - offset));
            sum += std::abs(e - offset);
        }
        // Half a pixel off gives a mean of about 5 and a worst of 9; once enlarged, 0.5 and 2.
        EXPECT_LT(std::abs(offset), 4) << "at " << t << " s";
        EXPECT_LT(sum / double(error.size()), 1.5) << "at " << t << " s";
        EXPECT_LT(worst, 4) << "at " << t << " s";
    }
    EXPECT_GT(unzoomed, 20);
}

// The screen track's frames of a built composition, read as an export reads them (in 4:2:0,
// converting aside) or as the preview does (BGRA).
std::vector<SampleBuffer> screenFrames(const BuiltComposition& built, bool exportLike) {
    AssetReader reader(built.composition);
    auto output = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{built.screenTrackID},
                                                                      built.videoComposition);
    if (exportLike) {
        output->setPixelFormat(PixelFormat::yuv420);
        output->setConvertingAside(true);
    }
    reader.addOutput(output);
    std::vector<SampleBuffer> all;
    if (!reader.startReading()) return all;
    for (auto s = output->copyNextSampleBuffer(); s.isValid(); s = output->copyNextSampleBuffer()) all.push_back(s);
    return all;
}

// Of a 640 x 360 composition of a 320 x 200 screen recorded as makeScreenOnly's wave: an export's
// unzoomed frames hold the screen scaled straight into `area` (its luma follows the recorded wave
// with no colour conversion on the way, checked `margin` pixels in from the area's edges) and
// outside `blocks` are the BGRA frame converted, as every other frame is whole.
void expectScreenScaledStraight(const BuiltComposition& built, const PixelRect& area, const PixelRect& blocks,
                                int margin) {
    const auto* instruction = dynamic_cast<const CVLInstruction*>(built.videoComposition.instructions.at(0).get());
    ASSERT_NE(instruction, nullptr);
    const RenderPlan& plan = *instruction->plan();
    const std::vector<SampleBuffer> exported = screenFrames(built, true), drawn = screenFrames(built, false);
    ASSERT_EQ(exported.size(), drawn.size());
    ASSERT_GT(exported.size(), 50u);
    int asIs = 0;
    for (std::size_t i = 0; i < exported.size(); ++i) {
        const double t = exported[i].presentationTime().seconds();
        SCOPED_TRACE(testing::Message() << "at " << t << " s");
        const PixelBuffer& frame = *exported[i].imageBuffer();
        ASSERT_EQ(frame.format(), PixelFormat::yuv420);
        auto converted = PixelBuffer::make(640, 360, PixelFormat::yuv420);
        bgraToYuv420(*drawn[i].imageBuffer(), 0, 360, *converted);
        const bool shownAsIs = plan.zoom().state(plan.sourceTime(t)).scale == 1;
        asIs += shownAsIs;
        int differing = 0;
        for (int plane = 0; plane < 3; ++plane) {
            const int shift = plane == 0 ? 0 : 1;
            for (int y = 0; y < frame.planeHeight(plane); ++y)
                for (int x = 0; x < frame.planeWidth(plane); ++x) {
                    const bool inside = x >= blocks.x >> shift && x < blocks.right() >> shift &&
                                        y >= blocks.y >> shift && y < blocks.bottom() >> shift;
                    if (shownAsIs && inside) continue;
                    differing += frame.plane(plane)[y * frame.planeStride(plane) + x] !=
                                 converted->plane(plane)[y * converted->planeStride(plane) + x];
                }
        }
        EXPECT_EQ(differing, 0);
        if (!shownAsIs) continue;
        double sum = 0, worst = 0;
        int n = 0;
        for (int y = area.y + margin; y < area.bottom() - margin; y += 3)
            for (int x = area.x + margin; x < area.right() - margin; x += 3, ++n) {
                const double sx = (x + 0.5 - area.x) * 320.0 / area.width - 0.5;
                const double sy = (y + 0.5 - area.y) * 200.0 / area.height - 0.5;
                const double luma = 128 + 60 * std::sin(2 * M_PI * sx / 16) + 40 * std::sin(2 * M_PI * sy / 12);
                const double e = std::abs(frame.plane(0)[y * frame.planeStride(0) + x] - luma);
                sum += e;
                worst = std::max(worst, e);
            }
        // One scaling keeps to the wave within about a step (a mean of 1.0, at worst 2.7); through
        // a BGRA picture and back it strays further (1.8, at worst 3.5), and placed half a pixel off
        // it would be several steps away.
        EXPECT_LT(sum / n, 1.4);
        EXPECT_LT(worst, 3);
    }
    EXPECT_GT(asIs, 20);
}

// An export reads its frames in 4:2:0, converting aside. There an unzoomed screen shown as it is
// goes from the decoder's planes into the frame in one scaling, on the background the frame would
// have had anyway; every other frame is the frame drawn in BGRA, converted.
TEST(CompositionBuilder, AnExportsScreenShownAsItIsIsScaledStraightIntoItsFrame) {
    test::ProjectFolder folder;
    ASSERT_TRUE(makeScreenOnly(folder, 320, 200, 2, fineWave, 1.9));
    const BuiltComposition built = CompositionBuilder::build(folder.project, folder.path(), {640, 360}, 30, false).get();
    // 320 x 200 shown 576 x 360 in the middle of the frame.
    const PixelRect area{32, 0, 576, 360};
    expectScreenScaledStraight(built, area, area, 8);
}

// So is an unzoomed screen under rounded corners over a shadow, which the look then draws around
// and over it in 4:2:0: its interior follows the recorded wave as closely as a plain screen's, and
// outside the blocks of the video rectangle the frame is the BGRA frame converted.
TEST(CompositionBuilder, AnExportsScreenUnderRoundedCornersIsScaledStraightIntoItsFrameToo) {
    test::ProjectFolder folder;
    ASSERT_TRUE(makeScreenOnly(folder, 320, 200, 2, fineWave, 1.9));
    folder.project.edit.padding = 0.05;
    folder.project.edit.cornerRadius = 0.05;
    folder.project.edit.shadow = 0.6;
    const BuiltComposition built = CompositionBuilder::build(folder.project, folder.path(), {640, 360}, 30, false).get();
    const auto* instruction = dynamic_cast<const CVLInstruction*>(built.videoComposition.instructions.at(0).get());
    ASSERT_NE(instruction, nullptr);
    // 320 x 200 shown 518.4 x 324 at (60.8, 18): scaled to 520 x 324 at (60, 18), which are also
    // the blocks of whole chroma samples the rectangle touches. Clear of the corners' reach inside.
    const PixelRect area = FrameRenderer::screenArea420(*instruction->plan(), 0.5, {320, 200});
    ASSERT_EQ(area, (PixelRect{60, 18, 520, 324}));
    expectScreenScaledStraight(built, area, area, 20);
}

// Under a zoom the reader converts only the part of the screen the frame shows. The frames must be
// the ones a reader of the whole screen draws: zoomed into each corner (where the part meets the
// screen's edges), into the middle, deeper than the screen's full size (read at its own size) and
// through the ramps (read smaller, where the part's own converter rounds a little differently).
// The screen is a smooth pattern steep enough that a part placed one pixel off shows.
TEST(CompositionBuilder, ZoomedScreenIsReadInPartAndDrawnAsFromTheWholeScreen) {
    test::ProjectFolder folder;
    // Drawn in full chroma and brought to 4:2:0 by ffmpeg's converter, as a recording's would be.
    const test::RawVideo video{640, 400, 30, 150, "yuv444p"};
    std::vector<double> cosY(400), cb(400), cr(640);
    for (int y = 0; y < 400; ++y) {
        cosY[std::size_t(y)] = std::cos(y / 6.0);
        cb[std::size_t(y)] = 128 + 50 * std::sin(y / 7.0);
    }
    for (int x = 0; x < 640; ++x) cr[std::size_t(x)] = 128 + 50 * std::cos(x / 8.0);
    const auto screen = [&](const std::filesystem::path& to) {
        return test::pipeRawVideo(
            video, "-vf format=yuv420p -c:v libx264 -qp 0 -g 30 " + test::shellQuote(to), [&](int n, test::RawPlanes& planes) {
                const double t = n * (1.0 / 30);  // the frame's time, as a filter sees it
                std::vector<double> wave(640);
                for (int x = 0; x < 640; ++x) wave[std::size_t(x)] = 90 * std::sin(x / 5.0 + t);
                for (int y = 0; y < 400; ++y) {
                    std::uint8_t* lum = planes.plane[0].row(y);
                    std::uint8_t* u = planes.plane[1].row(y);
                    std::uint8_t* v = planes.plane[2].row(y);
                    for (int x = 0; x < 640; ++x) {
                        lum[x] = test::geqByte(128 + wave[std::size_t(x)] * cosY[std::size_t(y)]);
                        u[x] = test::geqByte(cb[std::size_t(y)]);
                        v[x] = test::geqByte(cr[std::size_t(x)]);
                    }
                }
            });
    };
    ASSERT_TRUE(folder.make(test::RecordingSpec().size(640, 400).lasting(5).sound({}), screen));
    Project& p = folder.project;
    p.edit.showCursor = false;
    p.edit.clickRipple = false;
    struct Case {
        double start, end, scale, x, y;
    };
    const Case cases[] = {{0.2, 1.2, 2, 0.01, 0.02}, {1.3, 2.3, 2.5, 0.99, 0.98}, {2.4, 3.4, 4, 0.02, 0.97},
                          {3.5, 4.8, 1.5, 0.6, 0.45}};
    for (const Case& c : cases) {
        ZoomSegment zoom;
        zoom.start = c.start;
        zoom.end = c.end;
        zoom.scale = c.scale;
        zoom.focus = {c.x, c.y};
        zoom.follow = false;
        p.edit.zooms.push_back(zoom);
    }
    const BuiltComposition built = CompositionBuilder::build(p, folder.path(), {640, 360}, 30, false).get();
    const auto* instruction = dynamic_cast<const CVLInstruction*>(built.videoComposition.instructions.at(0).get());
    ASSERT_NE(instruction, nullptr);

    // The same composition with instructions that have the whole screen read.
    struct Whole : CVLInstruction {
        using CVLInstruction::CVLInstruction;
        PixelRect sourceRegion(TrackID, const MediaTime&, PixelSize stored) const override {
            return {0, 0, stored.width, stored.height};
        }
    };
    VideoComposition whole = built.videoComposition;
    for (auto& i : whole.instructions) {
        const auto* cvl = dynamic_cast<const CVLInstruction*>(i.get());
        ASSERT_NE(cvl, nullptr);
        i = std::make_shared<Whole>(cvl->timeRange(), cvl->plan());
    }
    auto frames = [&](const VideoComposition& composition) {
        AssetReader reader(built.composition);
        auto output = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{built.screenTrackID},
                                                                          composition);
        reader.addOutput(output);
        EXPECT_TRUE(reader.startReading());
        std::vector<std::shared_ptr<const PixelBuffer>> all;
        for (auto s = output->copyNextSampleBuffer(); s.isValid(); s = output->copyNextSampleBuffer())
            all.push_back(s.imageBuffer());
        return all;
    };
    const auto inPart = frames(built.videoComposition);
    const auto fromWhole = frames(whole);
    ASSERT_EQ(inPart.size(), fromWhole.size());
    ASSERT_GE(inPart.size(), 140u);

    const RenderPlan& plan = *instruction->plan();
    int readInPart = 0;
    for (std::size_t i = 0; i < inPart.size(); ++i) {
        const double t = double(i) / 30;
        const PixelRect region = instruction->sourceRegion(built.screenTrackID, sec(t), {640, 400});
        const double zoom = plan.zoom().state(plan.sourceTime(t)).scale;
        if (zoom > 1.2) {
            EXPECT_LT(double(region.width) * region.height, 640.0 * 400 * 0.9) << "at " << t << " s";
            ++readInPart;
        }
        ASSERT_TRUE(inPart[i] && fromWhole[i]);
        int worst = 0, wx = 0, wy = 0;
        double sum = 0;
        for (int y = 0; y < 360; ++y) {
            for (int x = 0; x < 640; ++x) {
                const std::uint32_t a = inPart[i]->at(x, y), b = fromWhole[i]->at(x, y);
                for (int shift = 0; shift < 24; shift += 8) {
                    const int d = std::abs(int(a >> shift & 255u) - int(b >> shift & 255u));
                    if (d > worst) { worst = d; wx = x; wy = y; }
                    sum += d;
                }
            }
        }
        // Read at the stored size, the part's pixels are the whole screen's; read smaller, the part's
        // converter lands its samples a fraction of a pixel elsewhere (its size is rounded on its
        // own), which moves a steep pattern by a few levels, where a part placed a pixel off
        // would move it by about 18 and the mean by several.
        const bool stored = instruction->sourceScale(built.screenTrackID, sec(t), {640, 400}) == 1;
        EXPECT_LE(worst, stored ? 2 : 12) << "at " << t << " s, zoom " << zoom << ", worst at " << wx << ", " << wy;
        EXPECT_LT(sum / (640 * 360 * 3), stored ? 0.2 : 1.0) << "at " << t << " s, zoom " << zoom;
    }
    EXPECT_GT(readInPart, 60);
}

}  // namespace
}  // namespace cvl
