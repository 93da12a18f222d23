#include "media/composition/AssetReader.h"
#include "media/composition/SourceDecoders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <cstring>
#include <stop_token>
#include <thread>

#include "base/Dispatch.h"
#include "base/MediaError.h"
#include "support/FrameNumberMedia.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

MediaTime sec(double s) { return MediaTime::fromSeconds(s, 6000); }
TimeRange span(double from, double to) { return TimeRange::fromStartEnd(sec(from), sec(to)); }

// What one request carried, as the compositor saw it.
struct Seen {
    double time = 0;
    int screen = -2;  // frame number of track 1's source frame; -2 when there was none
    int webcam = -2;  // the same for track 2
    PixelSize screenSize;  // track 1's picture
    PixelRect screenRegion;
};

// Copies track 1's frame into the output (or leaves it cleared), on its own serial queue like the
// real compositor, and records what each request carried.
class RecordingCompositor final : public VideoCompositor {
public:
    explicit RecordingCompositor(std::shared_ptr<Guarded<std::vector<Seen>>> seen,
                                 std::optional<MediaError> failAt = {}, double failTime = -1)
        : seen_(std::move(seen)), failWith_(std::move(failAt)), failTime_(failTime) {}

    void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override {
        queue_.post([this, request] { draw(*request); });
    }
    void composeOnCallingThread(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override {
        draw(*request);
    }

private:
    void draw(AsynchronousVideoCompositionRequest& r) {
        AsynchronousVideoCompositionRequest* request = &r;
        {
            Seen s;
            s.time = request->compositionTime().seconds();
            if (auto f = request->sourceFrameByTrackID(1)) {
                s.screen = test::frameNumberOf(*f);
                s.screenSize = {f->width(), f->height()};
                s.screenRegion = request->sourceFrameRegion(1);
            }
            if (auto f = request->sourceFrameByTrackID(2)) s.webcam = test::frameNumberOf(*f);
            seen_->lock()->push_back(s);
            if (failWith_ && s.time >= failTime_) {
                request->finishWithError(*failWith_);
                return;
            }
            auto out = request->renderContext().newPixelBuffer();
            if (auto screen = request->sourceFrameByTrackID(1)) {
                // Scaled copy (nearest pixel): enough to carry the frame number through.
                for (int y = 0; y < out->height(); ++y) {
                    const int sy = y * screen->height() / out->height();
                    for (int x = 0; x < out->width(); ++x)
                        out->pixels(y)[x] = screen->pixels(sy)[x * screen->width() / out->width()];
                }
            }
            request->finishWithComposedVideoFrame(out);
        }
    }

    std::shared_ptr<Guarded<std::vector<Seen>>> seen_;
    std::optional<MediaError> failWith_;
    double failTime_;
    SerialQueue queue_{"test.compositor"};
};

class AssetReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new test::TempFolder();
        // Made once per test run and shared by every case's process.
        test::NumberedMovie screen;  // 12 s, 30 fps, numbered frames, 1 kHz tone
        screen.toneHz = 1000;
        const auto screenFile = test::sharedNumberedMovie(screen);
        ASSERT_FALSE(screenFile.empty());
        test::NumberedMovie webcam;
        webcam.width = 160;
        webcam.height = 120;
        webcam.seconds = 3;
        webcamFile_ = test::sharedNumberedMovie(webcam);
        ASSERT_FALSE(webcamFile_.empty());
        screen_ = Asset::open(screenFile);
        webcam_ = Asset::open(webcamFile_);
    }
    static void TearDownTestSuite() {
        screen_.reset();
        webcam_.reset();
        delete folder_;
    }

    // Screen pieces 0–4, 4–8 and 8–12 s at rates 1, 2 and 0.5 (video track 1, sound track 2 when
    // asked), scaled from the last piece back as the composition builder does.
    static Composition threePieces(bool withSound) {
        Composition c;
        CompositionTrack* video = c.addMutableTrack(MediaType::video);
        CompositionTrack* audio = withSound ? c.addMutableTrack(MediaType::audio, 3) : nullptr;
        const double rates[] = {1, 2, 0.5};
        std::vector<TimeRange> placed;
        for (int i = 0; i < 3; ++i) {
            video->insertTimeRange(span(4 * i, 4 * i + 4), screen_, screen_->tracks(MediaType::video)[0], sec(4 * i));
            if (audio)
                audio->insertTimeRange(span(4 * i, 4 * i + 4), screen_, screen_->tracks(MediaType::audio)[0],
                                       sec(4 * i));
            placed.push_back(span(4 * i, 4 * i + 4));
        }
        for (int i = 2; i >= 0; --i) {
            if (rates[i] != 1) c.scaleTimeRange(placed[i], placed[i].duration.multipliedBy(1 / rates[i]));
        }
        return c;
    }

    static VideoComposition videoComposition(const Composition& c, std::shared_ptr<Guarded<std::vector<Seen>>> seen,
                                             std::vector<TrackID> required = {1},
                                             std::optional<MediaError> failWith = {}, double failTime = -1) {
        VideoComposition vc;
        vc.renderSize = {160, 120};
        vc.frameDuration = MediaTime(1, 30);
        vc.instructions.push_back(
            std::make_shared<VideoCompositionInstruction>(TimeRange(MediaTime::zero(), c.duration()), required));
        vc.customVideoCompositor = [seen, failWith, failTime] {
            return std::make_shared<RecordingCompositor>(seen, failWith, failTime);
        };
        return vc;
    }

    static std::vector<SampleBuffer> readAll(AssetReaderOutput& output) {
        std::vector<SampleBuffer> all;
        for (auto s = output.copyNextSampleBuffer(); s.isValid(); s = output.copyNextSampleBuffer()) all.push_back(s);
        return all;
    }

    static inline test::TempFolder* folder_ = nullptr;  // this process's own files
    static inline std::filesystem::path webcamFile_;
    static inline std::shared_ptr<const Asset> screen_;
    static inline std::shared_ptr<const Asset> webcam_;
};

// Source frame (at 30 fps) that output time t of the three-piece composition shows.
int expectedScreenFrame(int k) {
    if (k < 120) return k;                    // rate 1
    if (k < 180) return 120 + 2 * (k - 120);  // rate 2: every other frame
    return 240 + (k - 180) / 2;               // rate 0.5: each frame twice
}

TEST_F(AssetReaderTest, ScaledPiecesShowTheRightSourceFrames) {
    const Composition c = threePieces(false);
    ASSERT_EQ(c.duration(), sec(14));
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto output =
        std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, videoComposition(c, seen));
    ASSERT_TRUE(reader.canAddOutput(*output));
    reader.addOutput(output);
    EXPECT_FALSE(reader.canAddOutput(*output)) << "an output joins one reader once";
    ASSERT_TRUE(reader.startReading());
    EXPECT_EQ(reader.status(), AssetReaderStatus::reading);

    const auto frames = readAll(*output);
    EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
    ASSERT_EQ(frames.size(), 420u);
    for (int k = 0; k < 420; ++k) {
        const auto& f = frames[std::size_t(k)];
        ASSERT_EQ(f.presentationTime(), MediaTime(k, 30));
        ASSERT_EQ(f.duration(), MediaTime(1, 30));
        ASSERT_EQ(f.imageBuffer()->width(), 160);
        ASSERT_EQ(test::frameNumberOf(*f.imageBuffer()), expectedScreenFrame(k)) << "output frame " << k;
    }
    // The second piece occupies 4 s…6 s.
    EXPECT_EQ(test::frameNumberOf(*frames[119].imageBuffer()), 119);
    EXPECT_EQ(test::frameNumberOf(*frames[120].imageBuffer()), 120);
    EXPECT_EQ(test::frameNumberOf(*frames[179].imageBuffer()), 238);
    EXPECT_EQ(test::frameNumberOf(*frames[180].imageBuffer()), 240);
}

TEST_F(AssetReaderTest, AWebcamTrackInsertedWithAnOffsetIsDeliveredOnlyWhereItOverlaps) {
    Composition c;
    c.addMutableTrack(MediaType::video)
        ->insertTimeRange(span(0, 8), screen_, screen_->tracks(MediaType::video)[0], sec(0));
    // 3 s of webcam placed at 5 s, like a webcam that started 5 s into the recording.
    c.addMutableTrack(MediaType::video)
        ->insertTimeRange(span(0, 3), webcam_, webcam_->tracks(MediaType::video)[0], sec(5));
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto output = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1, 2},
                                                                      videoComposition(c, seen, {1, 2}));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    EXPECT_EQ(readAll(*output).size(), 240u);

    const auto log = seen->get();
    ASSERT_EQ(log.size(), 240u);
    for (int k = 0; k < 240; ++k) {
        EXPECT_EQ(log[std::size_t(k)].screen, k);
        const int webcam = k >= 150 ? k - 150 : -2;
        ASSERT_EQ(log[std::size_t(k)].webcam, webcam) << "output frame " << k;
    }
}

TEST_F(AssetReaderTest, RemovedTrackIsNoLongerInTheRequests) {
    Composition c;
    c.addMutableTrack(MediaType::video)
        ->insertTimeRange(span(0, 1), screen_, screen_->tracks(MediaType::video)[0], sec(0));
    c.addMutableTrack(MediaType::video)
        ->insertTimeRange(span(0, 1), webcam_, webcam_->tracks(MediaType::video)[0], sec(0));
    c.removeTrack(2);
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    // The instruction still names track 2; an output cannot read a track that is gone.
    auto stale = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1, 2},
                                                                     videoComposition(c, seen, {1, 2}));
    EXPECT_FALSE(reader.canAddOutput(*stale));
    auto output =
        std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, videoComposition(c, seen, {1, 2}));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    EXPECT_EQ(readAll(*output).size(), 30u);
    for (const auto& s : seen->get()) {
        EXPECT_GE(s.screen, 0);
        EXPECT_EQ(s.webcam, -2);
    }
}

TEST_F(AssetReaderTest, ReadingFromALaterTimeStartsThere) {
    const Composition c = threePieces(false);
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    reader.setTimeRange(TimeRange(sec(5.01), MediaTime::positiveInfinity()));
    auto output =
        std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, videoComposition(c, seen));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    const auto first = output->copyNextSampleBuffer();
    ASSERT_TRUE(first.isValid());
    // The very time asked for first (5.01 s shows source 6.02 s in the 2x piece), then the frame grid.
    EXPECT_EQ(first.presentationTime(), sec(5.01));
    EXPECT_EQ(first.duration(), MediaTime(151, 30) - sec(5.01));
    EXPECT_EQ(test::frameNumberOf(*first.imageBuffer()), 180);
    const auto second = output->copyNextSampleBuffer();
    EXPECT_EQ(second.presentationTime(), MediaTime(151, 30));
    EXPECT_EQ(test::frameNumberOf(*second.imageBuffer()), expectedScreenFrame(151));
    EXPECT_THROW(reader.setTimeRange(span(0, 1)), MediaError) << "the range is fixed once reading runs";
}

// Frequency from the zero crossings of one channel of interleaved 16-bit stereo.
double measuredHz(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t to) {
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if ((pcm[2 * (i - 1)] < 0) != (pcm[2 * i] < 0)) ++crossings;
    }
    return crossings / 2.0 / (double(to - from) / 48000.0);
}

std::vector<std::int16_t> readPcm(AssetReaderOutput& output) {
    std::vector<std::int16_t> pcm;
    for (auto s = output.copyNextSampleBuffer(); s.isValid(); s = output.copyNextSampleBuffer()) {
        EXPECT_EQ(s.presentationTime(), MediaTime(std::int64_t(pcm.size() / 2), 48000));
        const auto bytes = s.audioBytes();
        const std::size_t n = bytes.size() / 2;
        const std::size_t at = pcm.size();
        pcm.resize(at + n);
        std::memcpy(pcm.data() + at, bytes.data(), bytes.size());
    }
    return pcm;
}

TEST_F(AssetReaderTest, SpedUpSoundKeepsItsPitchAndLastsHalfAsLong) {
    Composition c;
    c.addMutableTrack(MediaType::audio)
        ->insertTimeRange(span(2, 6), screen_, screen_->tracks(MediaType::audio)[0], sec(0));
    c.scaleTimeRange(span(0, 4), sec(2));
    AssetReader reader(c);
    auto output = std::make_shared<AssetReaderAudioMixOutput>(std::vector<TrackID>{1});
    ASSERT_TRUE(reader.canAddOutput(*output));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    const auto pcm = readPcm(*output);
    EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
    ASSERT_EQ(pcm.size(), 2u * 96000u) << "2 s at 48 kHz";
    const double hz = measuredHz(pcm, 4800, 91200);
    EXPECT_NEAR(hz, 1000, 15) << "the pitch is kept";
    double energy = 0;
    for (std::size_t i = 4800; i < 91200; ++i) energy += double(pcm[2 * i]) * pcm[2 * i];
    // The source tone's level is 1/8 of full scale; stretching may lose some of it, not most.
    EXPECT_GT(std::sqrt(energy / 86400), 0.5 * 0.125 * 32767 / std::sqrt(2.0)) << "the tone is there, not silence";
}

TEST_F(AssetReaderTest, ATinySpeedUpGivesItsFewSamplesOrSilence) {
    // 0.02 s of sound played twice as fast: the stretcher may have nothing ready when asked, which
    // must give silence, not a copy from a buffer that does not exist yet.
    Composition c;
    c.addMutableTrack(MediaType::audio)
        ->insertTimeRange(TimeRange(sec(2), MediaTime(120, 6000)), screen_, screen_->tracks(MediaType::audio)[0],
                          sec(0));
    c.scaleTimeRange(TimeRange(sec(0), MediaTime(120, 6000)), MediaTime(60, 6000));
    AssetReader reader(c);
    auto output = std::make_shared<AssetReaderAudioMixOutput>(std::vector<TrackID>{1});
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    const auto pcm = readPcm(*output);
    EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
    EXPECT_EQ(pcm.size(), 2u * 480u) << "0.01 s at 48 kHz";
}

TEST_F(AssetReaderTest, SoundFollowsTheScaledPiecesAndGapsAreSilent) {
    Composition c = threePieces(true);
    // A second track with a gap before it: 1 s of tone at 13 s only.
    c.addMutableTrack(MediaType::audio)
        ->insertTimeRange(span(0, 1), screen_, screen_->tracks(MediaType::audio)[0], sec(13));
    AssetReader reader(c);
    auto output = std::make_shared<AssetReaderAudioMixOutput>(std::vector<TrackID>{3, 4});
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    const auto pcm = readPcm(*output);
    ASSERT_EQ(pcm.size(), 2u * 14u * 48000u);
    // Pitch in the middle of each piece (the tone is 1 kHz everywhere in the source).
    EXPECT_NEAR(measuredHz(pcm, 48000, 144000), 1000, 15);
    EXPECT_NEAR(measuredHz(pcm, 4 * 48000 + 9600, 6 * 48000 - 9600), 1000, 15);
    EXPECT_NEAR(measuredHz(pcm, 6 * 48000 + 9600, 12 * 48000), 1000, 15);
}

TEST_F(AssetReaderTest, SoundReadFromALaterTimeStartsThere) {
    Composition c = threePieces(true);
    AssetReader reader(c);
    reader.setTimeRange(span(5.0, 7.0));  // across the end of the 2x piece
    auto output = std::make_shared<AssetReaderAudioMixOutput>(std::vector<TrackID>{3});
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    const auto first = output->copyNextSampleBuffer();
    ASSERT_TRUE(first.isValid());
    EXPECT_EQ(first.presentationTime(), MediaTime(5 * 48000, 48000));
    std::int64_t frames = first.frameCount();
    for (auto s = output->copyNextSampleBuffer(); s.isValid(); s = output->copyNextSampleBuffer())
        frames += s.frameCount();
    EXPECT_EQ(frames, 2 * 48000);
    EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
}

TEST_F(AssetReaderTest, NoSoundTracksMeansNoSound) {
    const Composition c = threePieces(false);
    AssetReader reader(c);
    auto output = std::make_shared<AssetReaderAudioMixOutput>(std::vector<TrackID>{});
    ASSERT_TRUE(reader.canAddOutput(*output));
    EXPECT_FALSE(reader.canAddOutput(AssetReaderAudioMixOutput({1}))) << "track 1 is video";
    EXPECT_FALSE(reader.canAddOutput(AssetReaderAudioMixOutput({}, AudioFormat{44100, 2, SampleFormat::s16})));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    EXPECT_FALSE(output->copyNextSampleBuffer().isValid());
    EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
}

TEST_F(AssetReaderTest, CancellingStopsPromptly) {
    const Composition c = threePieces(true);
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto video =
        std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, videoComposition(c, seen));
    auto audio = std::make_shared<AssetReaderAudioMixOutput>(std::vector<TrackID>{3});
    reader.addOutput(video);
    reader.addOutput(audio);
    ASSERT_TRUE(reader.startReading());
    ASSERT_TRUE(video->copyNextSampleBuffer().isValid());
    ASSERT_TRUE(audio->copyNextSampleBuffer().isValid());

    // Promptly means in work, not in time: the reading stops within a few frames of where it was
    // (of 420), whatever the machine's load.
    reader.cancelReading();
    EXPECT_EQ(reader.status(), AssetReaderStatus::cancelled);
    EXPECT_FALSE(video->copyNextSampleBuffer().isValid());
    EXPECT_FALSE(audio->copyNextSampleBuffer().isValid());
    EXPECT_LT(seen->get().size(), 20u) << "work stops instead of running to the end";
}

TEST_F(AssetReaderTest, CompositorErrorReachesTheReader) {
    const Composition c = threePieces(false);
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto output = std::make_shared<AssetReaderVideoCompositionOutput>(
        std::vector<TrackID>{1}, videoComposition(c, seen, {1}, MediaError(MediaError::Kind::outOfMemory, "No frame buffer"), 1.0));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    const auto frames = readAll(*output);
    EXPECT_LE(frames.size(), 30u) << "nothing after the failed frame";
    EXPECT_EQ(reader.status(), AssetReaderStatus::failed);
    ASSERT_TRUE(reader.error().has_value());
    EXPECT_EQ(reader.error()->kind(), MediaError::Kind::outOfMemory);
    EXPECT_STREQ(reader.error()->what(), "No frame buffer");
}

// Finishes every request with a buffer from its context, or with a BGRA one of its own; says it
// draws 4:2:0 or not.
class FormatCompositor final : public VideoCompositor {
public:
    FormatCompositor(bool draws420, bool ownBgra) : draws420_(draws420), ownBgra_(ownBgra) {}
    bool supportsPixelFormat(PixelFormat format) const override {
        return format == PixelFormat::bgra || draws420_;
    }
    void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest> request) override {
        const auto& context = request->renderContext();
        request->finishWithComposedVideoFrame(ownBgra_ ? PixelBuffer::make(context.width(), context.height())
                                                       : request->renderContext().newPixelBuffer());
    }

private:
    bool draws420_;
    bool ownBgra_;
};

// An output asked for 4:2:0 hands it out from a compositor that draws it and BGRA from one that
// does not (which never gets a buffer it cannot fill); a compositor that finishes with BGRA all the
// same fails the reading instead of handing out a frame of the wrong kind.
TEST_F(AssetReaderTest, FramesComeIn420OnlyFromACompositorThatDrawsIt) {
    Composition c;
    c.addMutableTrack(MediaType::video)
        ->insertTimeRange(span(0, 1), screen_, screen_->tracks(MediaType::video)[0], sec(0));
    const struct {
        const char* name;
        bool draws420;
        bool ownBgra;
        std::optional<PixelFormat> delivered;  // none: the reading fails
    } cases[] = {
        {"draws 4:2:0", true, false, PixelFormat::yuv420},
        {"draws BGRA only", false, false, PixelFormat::bgra},
        {"says 4:2:0, gives BGRA", true, true, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        VideoComposition vc;
        vc.renderSize = {64, 48};
        vc.frameDuration = MediaTime(1, 30);
        vc.instructions.push_back(std::make_shared<VideoCompositionInstruction>(span(0, 1)));
        vc.customVideoCompositor = [&] { return std::make_shared<FormatCompositor>(k.draws420, k.ownBgra); };
        AssetReader reader(c);
        auto output = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, vc);
        output->setPixelFormat(PixelFormat::yuv420);
        reader.addOutput(output);
        ASSERT_TRUE(reader.startReading());
        const auto frames = readAll(*output);
        if (!k.delivered) {
            EXPECT_TRUE(frames.empty());
            EXPECT_EQ(reader.status(), AssetReaderStatus::failed);
            continue;
        }
        EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
        ASSERT_EQ(frames.size(), 30u);
        for (const auto& f : frames) ASSERT_EQ(f.imageBuffer()->format(), *k.delivered);
    }
}

// A compositor that forgets a request must not leave the reader waiting for ever.
class ForgetfulCompositor final : public VideoCompositor {
public:
    void startVideoCompositionRequest(std::shared_ptr<AsynchronousVideoCompositionRequest>) override {}
};

TEST_F(AssetReaderTest, ADroppedRequestFailsInsteadOfHanging) {
    Composition c;
    c.addMutableTrack(MediaType::video)
        ->insertTimeRange(span(0, 1), screen_, screen_->tracks(MediaType::video)[0], sec(0));
    VideoComposition vc;
    vc.renderSize = {64, 48};
    vc.frameDuration = MediaTime(1, 30);
    vc.instructions.push_back(std::make_shared<VideoCompositionInstruction>(span(0, 1)));
    vc.customVideoCompositor = [] { return std::make_shared<ForgetfulCompositor>(); };
    AssetReader reader(c);
    auto output = std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, vc);
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    EXPECT_FALSE(output->copyNextSampleBuffer().isValid());
    EXPECT_EQ(reader.status(), AssetReaderStatus::failed);
}

TEST_F(AssetReaderTest, AMissingSourceFileFailsTheReader) {
    const auto copy = *folder_ / "gone.mp4";
    std::filesystem::copy_file(webcamFile_, copy);
    auto asset = Asset::open(copy);
    std::filesystem::remove(copy);
    Composition c;
    c.addMutableTrack(MediaType::video)->insertTimeRange(span(0, 1), asset, asset->tracks(MediaType::video)[0], sec(0));
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto output =
        std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, videoComposition(c, seen));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    EXPECT_FALSE(output->copyNextSampleBuffer().isValid());
    EXPECT_EQ(reader.status(), AssetReaderStatus::failed);
    ASSERT_TRUE(reader.error().has_value());
    EXPECT_NE(std::string(reader.error()->what()).find("gone.mp4"), std::string::npos);
}

}  // namespace
}  // namespace cvl

namespace cvl {
namespace {

// The decoder behind the video output: forward through a source with no seek, one seek for a jump
// back or far ahead, always the latest frame at or before the time asked for.
TEST_F(AssetReaderTest, SourceFramesAreDecodedForwardWithSeeksOnlyForJumps) {
    detail::VideoSourceDecoder decoder(screen_->path().string(), screen_->tracks(MediaType::video)[0].streamIndex);
    for (int k = 0; k < 150; ++k) {
        auto frame = decoder.frameAt((k + 0.5) / 30.0);  // between two frames: the earlier one
        ASSERT_TRUE(frame);
        ASSERT_EQ(test::frameNumberOf(*frame), k);
    }
    EXPECT_EQ(decoder.seekCount(), 0);
    EXPECT_EQ(decoder.frameAt(5.0 + 2.0 / 30), decoder.frameAt(5.0 + 2.0 / 30))
        << "the same frame is not converted twice";

    struct Jump {
        double to;
        int frame;
        int seeks;
    };
    const Jump jumps[] = {
        {6.0, 180, 0},   // a second ahead: decoded through
        {11.0, 330, 1},  // far ahead: a seek
        {1.0, 30, 2},    // back: a seek
        {1.0 + 1.0 / 30, 31, 2},
        {3.2, 96, 3},     // past the longest gap between key frames seen (2 s): a key frame lies between
        {5.1, 153, 3},    // within it: decoded through
        {100.0, 359, 4},  // past the end: the last frame
        {-1.0, 0, 5},     // before the start: the first frame
    };
    for (const auto& j : jumps) {
        auto frame = decoder.frameAt(j.to);
        ASSERT_TRUE(frame);
        EXPECT_EQ(test::frameNumberOf(*frame), j.frame) << "at " << j.to;
        EXPECT_EQ(decoder.seekCount(), j.seeks) << "at " << j.to;
    }
}

// A decoder stopped by its interrupt token (a superseded seek) stays exact: stopped in the middle
// of a seek it seeks again rather than decode on from wherever the seek left the file, and stopped
// while decoding forward it goes on from the frame it had.
TEST_F(AssetReaderTest, AnInterruptedDecoderGoesOnExactly) {
    detail::VideoSourceDecoder decoder(screen_->path().string(), screen_->tracks(MediaType::video)[0].streamIndex);
    struct Step {
        double at;
        bool interrupted;
        int frame;  // when not interrupted
    };
    const Step steps[] = {
        {11.0, true, 0},  // stopped inside the seek to 11 s
        {2.0, false, 60},   // near the start: a seek, not frames from 11 s on
        {2.5, true, 0},     // stopped while decoding forward
        {2.5, false, 75},
        {2.0 + 1.0 / 30, false, 61},  // back: still exact
    };
    for (const auto& step : steps) {
        std::stop_source interrupt;
        if (step.interrupted) interrupt.request_stop();
        decoder.setInterrupt(interrupt.get_token());
        if (step.interrupted) {
            EXPECT_THROW(decoder.frameAt(step.at), detail::DecodeInterrupted) << "at " << step.at;
            continue;
        }
        auto frame = decoder.frameAt(step.at);
        ASSERT_TRUE(frame) << "at " << step.at;
        EXPECT_EQ(test::frameNumberOf(*frame), step.frame) << "at " << step.at;
    }
}

// Frames taken from the decoder unconverted stay as they were while it decodes on, and each is
// its own picture when converted later on another thread; the same frame asked for again (a
// slower composition) is converted once.
TEST_F(AssetReaderTest, DecodedFramesConvertLaterElsewhere) {
    detail::VideoSourceDecoder decoder(screen_->path().string(), screen_->tracks(MediaType::video)[0].streamIndex);
    std::vector<detail::VideoSourceDecoder::Decoded> kept;
    for (int k = 0; k < 40; ++k) {
        kept.push_back(decoder.decodedAt((k / 2 + 0.5) / 30.0));  // every frame twice
        ASSERT_TRUE(kept.back().frame) << "output frame " << k;
    }
    std::vector<std::shared_ptr<const PixelBuffer>> pictures;
    std::jthread([&] {
        for (const auto& d : kept) pictures.push_back(decoder.pictures()->picture(*d.frame, d.serial, 0.5, {}).picture);
    }).join();
    ASSERT_EQ(pictures.size(), kept.size());
    for (int k = 0; k < 40; ++k) {
        const auto& picture = pictures[std::size_t(k)];
        ASSERT_TRUE(picture);
        EXPECT_EQ(picture->width(), 160);
        EXPECT_EQ(test::frameNumberOf(*picture), k / 2) << "output frame " << k;
        if (k % 2 == 1) {
            EXPECT_EQ(picture, pictures[std::size_t(k - 1)]) << "converted once";
        }
    }
}

// A reader that seeks in place: a seek to a span reads only it; an interrupt wakes the consumer
// without an end (the status stays reading) and reading goes on exactly with the next seek.
TEST_F(AssetReaderTest, SeeksToASpanAndInterruptsAreNoEnds) {
    const Composition c = threePieces(false);
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto output =
        std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, videoComposition(c, seen));
    reader.addOutput(output);
    reader.setTimeRange(TimeRange(sec(1), MediaTime(1, 6000)));
    reader.setSeekable(true);
    ASSERT_TRUE(reader.startReading());
    auto frames = readAll(*output);
    ASSERT_EQ(frames.size(), 1u) << "one tick holds one frame";
    EXPECT_EQ(test::frameNumberOf(*frames[0].imageBuffer()), 30);
    EXPECT_TRUE(output->hasEnded());

    // Open-ended from 2.5 s: reading goes on past the span.
    ASSERT_TRUE(reader.seek(TimeRange(sec(2.5), MediaTime::positiveInfinity())));
    EXPECT_FALSE(output->hasEnded());
    for (int k = 75; k < 80; ++k) {
        auto f = output->copyNextSampleBuffer();
        ASSERT_TRUE(f.isValid());
        EXPECT_EQ(test::frameNumberOf(*f.imageBuffer()), k);
    }

    // A consumer reading when the interrupt comes from another thread stops with no end, long
    // before the end of the composition (the queue lets the producer run only a few frames ahead).
    ASSERT_TRUE(reader.seek(TimeRange(sec(0), MediaTime::positiveInfinity())));
    ASSERT_TRUE(output->copyNextSampleBuffer().isValid());
    std::jthread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reader.interrupt();
    });
    int read = 1;
    while (output->copyNextSampleBuffer().isValid()) ++read;
    interrupter.join();
    EXPECT_LT(read, 420);
    EXPECT_FALSE(output->hasEnded());
    EXPECT_EQ(reader.status(), AssetReaderStatus::reading);
    EXPECT_FALSE(output->copyNextSampleBuffer().isValid()) << "nothing until the next seek";

    ASSERT_TRUE(reader.seek(span(3, 3.1)));
    frames = readAll(*output);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(test::frameNumberOf(*frames[0].imageBuffer()), 90);
    EXPECT_EQ(test::frameNumberOf(*frames[2].imageBuffer()), 92);
    EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
}

}  // namespace
}  // namespace cvl

namespace cvl {
namespace {

// Reads track 1 at half size and only its middle rows, as a zoomed-out frame would.
class MiddleRowsInstruction final : public VideoCompositionInstruction {
public:
    using VideoCompositionInstruction::VideoCompositionInstruction;
    double sourceScale(TrackID track, const MediaTime&, PixelSize) const override { return track == 1 ? 0.5 : 1; }
    PixelRect sourceRegion(TrackID track, const MediaTime&, PixelSize stored) const override {
        if (track != 1) return {};
        return {0, stored.height / 4, stored.width, stored.height / 2};
    }
};

// The ways a video output may share its work among threads; each gives the same frames, in order,
// with the same errors and the same prompt cancel. The player reads with its sources side by side,
// each decoded in slices, from a reader that can seek; the MP4 and GIF exports convert aside and
// take each frame on the converting thread as it is drawn (delivered); the others are the default
// and the ways of converting aside into the output's queue.
struct Arrangement {
    const char* name;
    bool convertAside;
    bool sideBySide;
    std::size_t workAhead;  // 0: the default queue
    bool sliceThreads = false;
    bool seekable = false;  // set on the reader
    bool delivered = false;  // frames handed to a delivery, not queued
};
void PrintTo(const Arrangement& a, std::ostream* os) { *os << a.name; }

class AssetReaderArrangementTest : public AssetReaderTest, public ::testing::WithParamInterface<Arrangement> {
protected:
    std::shared_ptr<AssetReaderVideoCompositionOutput> arranged(AssetReader& reader,
                                                                std::vector<TrackID> tracks,
                                                                VideoComposition vc) {
        auto output = std::make_shared<AssetReaderVideoCompositionOutput>(std::move(tracks), std::move(vc));
        output->setConvertingAside(GetParam().convertAside);
        output->setSourcesSideBySide(GetParam().sideBySide);
        output->setWorkAhead(GetParam().workAhead);
        output->setSliceThreads(GetParam().sliceThreads);
        reader.setSeekable(GetParam().seekable);
        if (GetParam().delivered) {
            output->setDelivery([delivered = delivered_](SampleBuffer frame) {
                {
                    std::lock_guard lock(delivered->mutex);
                    delivered->frames.push_back(std::move(frame));
                }
                delivered->changed.notify_all();
                return true;
            });
        }
        return output;
    }

    // Every frame the output gives, in order, whichever way it gives them.
    std::vector<SampleBuffer> readAll(AssetReaderOutput& output) const {
        std::vector<SampleBuffer> queued = AssetReaderTest::readAll(output);
        if (!GetParam().delivered) return queued;
        EXPECT_TRUE(queued.empty()) << "a delivered frame is not queued too";
        // The end comes only after every frame was delivered.
        std::lock_guard lock(delivered_->mutex);
        return delivered_->frames;
    }
    // Waits for the output's first frame; false when the output ends without one (queued frames).
    bool firstFrame(AssetReaderOutput& output) const {
        if (!GetParam().delivered) return output.copyNextSampleBuffer().isValid();
        std::unique_lock lock(delivered_->mutex);
        delivered_->changed.wait(lock, [&] { return !delivered_->frames.empty(); });
        return true;
    }

    struct Delivered {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<SampleBuffer> frames;
    };
    std::shared_ptr<Delivered> delivered_ = std::make_shared<Delivered>();
};

INSTANTIATE_TEST_SUITE_P(Arrangements, AssetReaderArrangementTest,
                         ::testing::Values(Arrangement{"AsThePlayerReads", false, true, 0, true, true},
                                           Arrangement{"InTurn", false, false, 0},
                                           Arrangement{"ConvertedAside", true, false, 0},
                                           Arrangement{"ConvertedAsideOneAhead", true, false, 1},
                                           Arrangement{"SideBySideConvertedAside", true, true, 1},
                                           Arrangement{"AsAnExportTakesThem", true, false, 0, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AssetReaderArrangementTest, EveryFrameShowsTheRightPartsOfItsSourcesInOrder) {
    Composition c = threePieces(false);
    // 3 s of webcam placed at 5 s.
    c.addMutableTrack(MediaType::video)
        ->insertTimeRange(span(0, 3), webcam_, webcam_->tracks(MediaType::video)[0], sec(5));
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    VideoComposition vc = videoComposition(c, seen, {1, 2});
    vc.instructions = {std::make_shared<MiddleRowsInstruction>(TimeRange(MediaTime::zero(), c.duration()),
                                                               std::vector<TrackID>{1, 2})};
    AssetReader reader(c);
    auto output = arranged(reader, {1, 2}, vc);
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    const auto frames = readAll(*output);
    EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
    ASSERT_EQ(frames.size(), 420u);
    const auto log = seen->get();
    ASSERT_EQ(log.size(), 420u);
    for (int k = 0; k < 420; ++k) {
        const std::size_t i = std::size_t(k);
        ASSERT_EQ(frames[i].presentationTime(), MediaTime(k, 30));
        ASSERT_EQ(frames[i].duration(), MediaTime(1, 30));
        ASSERT_EQ(test::frameNumberOf(*frames[i].imageBuffer()), expectedScreenFrame(k)) << "output frame " << k;
        ASSERT_DOUBLE_EQ(log[i].time, k / 30.0) << "requests in frame order";
        ASSERT_EQ(log[i].screen, expectedScreenFrame(k)) << "output frame " << k;
        ASSERT_EQ(log[i].screenSize, (PixelSize{160, 60})) << "output frame " << k;
        ASSERT_EQ(log[i].screenRegion, (PixelRect{0, 60, 320, 120})) << "output frame " << k;
        ASSERT_EQ(log[i].webcam, k >= 150 && k < 240 ? k - 150 : -2) << "output frame " << k;
    }
}

TEST_P(AssetReaderArrangementTest, ACompositorErrorEndsTheReading) {
    const Composition c = threePieces(false);
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto output =
        arranged(reader, {1}, videoComposition(c, seen, {1}, MediaError(MediaError::Kind::outOfMemory, "No frame buffer"), 1.0));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    const auto frames = readAll(*output);
    // A failure drops what is queued so that consumers see the end at once: the frames before the
    // failed one come in order, unless the consumer had not yet taken the last of them.
    EXPECT_LE(frames.size(), 30u) << "nothing from the failed frame on";
    for (std::size_t k = 0; k < frames.size(); ++k)
        ASSERT_EQ(frames[k].presentationTime(), MediaTime(std::int64_t(k), 30)) << "frame " << k;
    EXPECT_EQ(reader.status(), AssetReaderStatus::failed);
    ASSERT_TRUE(reader.error().has_value());
    EXPECT_EQ(reader.error()->kind(), MediaError::Kind::outOfMemory);
}

TEST_P(AssetReaderArrangementTest, AnOptionalTrackThatCannotBeReadIsLeftOut) {
    const auto copy = *folder_ / (std::string("gone-") + GetParam().name + ".mp4");
    std::filesystem::copy_file(webcamFile_, copy);
    auto gone = Asset::open(copy);
    std::filesystem::remove(copy);
    Composition c;
    c.addMutableTrack(MediaType::video)
        ->insertTimeRange(span(0, 2), screen_, screen_->tracks(MediaType::video)[0], sec(0));
    c.addMutableTrack(MediaType::video)->insertTimeRange(span(0, 2), gone, gone->tracks(MediaType::video)[0], sec(0));
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto output = arranged(reader, {1, 2}, videoComposition(c, seen, {1, 2}));
    output->setOptionalTracks({2});
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    EXPECT_EQ(readAll(*output).size(), 60u);
    EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
    const auto log = seen->get();
    ASSERT_EQ(log.size(), 60u);
    for (int k = 0; k < 60; ++k) {
        EXPECT_EQ(log[std::size_t(k)].screen, k);
        EXPECT_EQ(log[std::size_t(k)].webcam, -2);
    }
}

TEST_P(AssetReaderArrangementTest, CancellingStopsPromptly) {
    const Composition c = threePieces(false);
    auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
    AssetReader reader(c);
    auto output = arranged(reader, {1}, videoComposition(c, seen));
    reader.addOutput(output);
    ASSERT_TRUE(reader.startReading());
    ASSERT_TRUE(firstFrame(*output));
    reader.cancelReading();  // promptly: within a few frames' work, as below
    EXPECT_EQ(reader.status(), AssetReaderStatus::cancelled);
    EXPECT_FALSE(output->copyNextSampleBuffer().isValid());
    EXPECT_LT(seen->get().size(), 20u) << "work stops instead of running to the end";
}

// A consumer's delivery that answers false (its encoder failed, the export was stopped) ends the
// output at that frame: nothing after it is handed on, and that end is no failure of the reader.
TEST_F(AssetReaderTest, ADeliveryThatRefusesAFrameEndsTheOutputThere) {
    const Composition c = threePieces(false);
    for (const bool aside : {true, false}) {
        SCOPED_TRACE(aside ? "drawn on the converting thread" : "drawn on the compositor's queue");
        auto seen = std::make_shared<Guarded<std::vector<Seen>>>();
        AssetReader reader(c);
        auto output =
            std::make_shared<AssetReaderVideoCompositionOutput>(std::vector<TrackID>{1}, videoComposition(c, seen));
        output->setConvertingAside(aside);
        Guarded<std::vector<MediaTime>> times;
        output->setDelivery([&times](SampleBuffer frame) {
            auto t = times.lock();
            t->push_back(frame.presentationTime());
            return t->size() < 10;
        });
        reader.addOutput(output);
        ASSERT_TRUE(reader.startReading());
        EXPECT_FALSE(output->copyNextSampleBuffer().isValid()) << "only the end is queued";
        EXPECT_EQ(reader.status(), AssetReaderStatus::completed);
        const std::vector<MediaTime> handed = times.get();
        ASSERT_EQ(handed.size(), 10u);
        for (std::size_t k = 0; k < handed.size(); ++k) EXPECT_EQ(handed[k], MediaTime(std::int64_t(k), 30));
        EXPECT_LT(seen->get().size(), 20u) << "drawing stops too, instead of running to the end";
    }
}

}  // namespace
}  // namespace cvl

namespace cvl {
namespace {

// Source pictures keep their colours: the YUV matrix follows the stream (BT.709 for HD, BT.601
// for SD when untagged), so one sRGB colour comes back as itself either way.
TEST(AssetReaderColourTest, SourceColoursSurviveTheConversionToBgra) {
    test::TempFolder folder;
    struct Case {
        const char* name;
        const char* size;
        const char* encode;
    } cases[] = {
        {"hd709.mp4", "1280x720",
         "-vf scale=out_color_matrix=bt709:out_range=tv -colorspace bt709 -color_primaries bt709 -color_trc bt709"},
        {"sd601.mp4", "640x480", ""},
    };
    for (const auto& c : cases) {
        const auto file = folder / c.name;
        const std::string cmd =
            std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=0x3080C0:s=") + c.size +
            ":r=30:d=0.3 " + c.encode + " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -crf 5 \"" + file.string() +
            "\"";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        detail::VideoSourceDecoder decoder(file.string(), 0);
        auto frame = decoder.frameAt(0.1);
        ASSERT_TRUE(frame);
        const std::uint32_t p = frame->at(frame->width() / 2, frame->height() / 2);
        EXPECT_NEAR(int((p >> 16) & 0xff), 0x30, 5) << c.name;
        EXPECT_NEAR(int((p >> 8) & 0xff), 0x80, 5) << c.name;
        EXPECT_NEAR(int(p & 0xff), 0xC0, 5) << c.name;
        EXPECT_EQ(p >> 24, 0xffu) << "opaque";
    }
}

}  // namespace
}  // namespace cvl

namespace cvl {
namespace {

// MPEG-TS clocks start at an arbitrary origin (FFmpeg writes 1.4 s); source time 0 must still be
// the first frame, both when decoding on from the start and after a seek.
TEST(AssetReaderTimeOriginTest, TransportStreamTimesCountFromTheirFirstFrame) {
    test::TempFolder folder;
    const auto file = folder / "numbered.ts";
    test::NumberedMovie movie;
    movie.seconds = 8;
    ASSERT_TRUE(test::makeNumberedMovie(file, movie));
    auto asset = Asset::open(file);
    ASSERT_GT(asset->timeOrigin().seconds(), 0.5) << "the test needs a stream whose clock does not start at 0";

    detail::VideoSourceDecoder decoder(file.string(), asset->tracks(MediaType::video)[0].streamIndex);
    for (const auto& [at, expected] : {std::pair{0.5 / 30, 0}, std::pair{1.0 + 0.5 / 30, 30},
                                       std::pair{6.0 + 0.5 / 30, 180}, std::pair{0.5 / 30, 0}}) {
        auto frame = decoder.frameAt(at);
        ASSERT_TRUE(frame);
        EXPECT_EQ(test::frameNumberOf(*frame), expected) << "at " << at;
    }
}

}  // namespace
}  // namespace cvl
