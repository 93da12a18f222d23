#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "MediaTestSupport.h"
#include "media/Asset.h"
#include "media/AssetWriter.h"
#include "base/Dispatch.h"

namespace cvl {
namespace {

using test::TempFolder;

using test::finish;

struct StreamFacts {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int profile = -1;
    std::uint32_t tag = 0;
    int width = 0, height = 0, channels = 0;
    int packets = 0;
    std::int64_t bytes = 0;
};

// What FFmpeg itself reads back, packet by packet, independently of our Asset.
std::vector<StreamFacts> readBack(const std::filesystem::path& file) {
    std::vector<StreamFacts> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const auto* p = fmt->streams[i]->codecpar;
            out.push_back({p->codec_id, p->profile, p->codec_tag, p->width, p->height, p->ch_layout.nb_channels, 0});
        }
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            out[static_cast<std::size_t>(pkt->stream_index)].packets += 1;
            out[static_cast<std::size_t>(pkt->stream_index)].bytes += pkt->size;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    return out;
}

// Whether the movie's index comes before its media data, as players streaming the file need.
bool indexAtFront(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto moov = bytes.find("moov"), mdat = bytes.find("mdat");
    return moov != std::string::npos && mdat != std::string::npos && moov < mdat;
}

struct Recording {
    FileType type = FileType::quickTimeMovie;
    VideoSettings video{VideoCodec::h264, 320, 240, 1'000'000, 30, 60};
    std::vector<AudioSettings> audio;
    bool realTime = false;
    MediaTime fragmentInterval;
    MediaTime start = MediaTime(0, 600);
    int frames = 30;
    int fps = 30;
    bool endSession = true;
};

// Writes `frames` frames from `start` at `fps` and tones on every audio input over the same span;
// ends the session one frame after the last frame.
AssetWriterStatus write(const std::filesystem::path& file, const Recording& r, MediaTime* endOut = nullptr) {
    AssetWriter writer(file, r.type);
    if (r.fragmentInterval.isValid()) writer.setMovieFragmentInterval(r.fragmentInterval);
    if (r.type == FileType::mpeg4) writer.setShouldOptimizeForNetworkUse(true);
    auto video = AssetWriterInput::video(r.video);
    video->setExpectsMediaDataInRealTime(r.realTime);
    writer.add(video);
    std::vector<std::shared_ptr<AssetWriterInput>> sounds;
    for (const auto& a : r.audio) {
        auto in = AssetWriterInput::audio(a);
        in->setExpectsMediaDataInRealTime(r.realTime);
        writer.add(in);
        sounds.push_back(in);
    }
    if (!writer.startWriting()) return writer.status();
    writer.startSession(r.start);
    const int chunk = 480;  // 10 ms at 48 kHz
    std::int64_t audioFrames = 0;
    const std::int64_t totalAudio = std::int64_t(r.frames) * 48000 / r.fps;
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < r.frames; ++i) {
        const MediaTime t = r.start + MediaTime(i, r.fps);
        // A live source comes at its own pace, and the live writer keeps a still picture going by
        // the wall clock, so a real-time recording is fed no faster than it plays.
        if (r.realTime)
            std::this_thread::sleep_until(wallStart + std::chrono::microseconds(std::int64_t(i) * 1'000'000 / r.fps));
        // Here the test also waits where a real-time input would otherwise drop.
        for (int spin = 0; spin < 5000 && !video->isReadyForMoreMediaData(); ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(video->append(SampleBuffer::video(test::patternFrame(r.video.width, r.video.height, i), t)));
        while (audioFrames < std::int64_t(i + 1) * 48000 / r.fps && audioFrames < totalAudio) {
            for (std::size_t k = 0; k < sounds.size(); ++k) {
                for (int spin = 0; spin < 5000 && !sounds[k]->isReadyForMoreMediaData(); ++spin)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_TRUE(sounds[k]->append(test::tone(48000, r.audio[k].channels, audioFrames, chunk,
                                                         r.start + MediaTime(audioFrames, 48000))));
            }
            audioFrames += chunk;
        }
    }
    const MediaTime end = r.start + MediaTime(r.frames, r.fps);
    if (endOut) *endOut = end - r.start;
    video->markAsFinished();
    for (auto& s : sounds) s->markAsFinished();
    if (r.endSession) writer.endSession(end);
    return finish(writer);
}

TEST(AssetWriter, H264MovieReopensWithHighProfileSizeTrackOrderAndSessionEnd) {
    for (bool realTime : {false, true}) {
        for (FileType type : {FileType::quickTimeMovie, FileType::mpeg4}) {
            SCOPED_TRACE(std::string(realTime ? "real time" : "offline") + (type == FileType::mpeg4 ? " mp4" : " mov"));
            TempFolder dir;
            const auto file = dir / (type == FileType::mpeg4 ? "out.mp4" : "out.mov");
            Recording r;
            r.type = type;
            r.realTime = realTime;
            r.video.width = 640;
            r.video.height = 360;
            r.start = MediaTime(10 * 600, 600);  // the source clock does not start at zero
            r.frames = 45;
            // A rate this picture needs all of (the encoder's own choice would be three times as
            // much): a live encoder with a quality floor spends less where less keeps it crisp.
            r.video.averageBitRate = 100'000;
            r.audio = {{48000, 2, 160000}, {48000, 1, 96000}};
            MediaTime end;
            ASSERT_EQ(write(file, r, &end), AssetWriterStatus::completed);

            const auto asset = Asset::open(file);
            ASSERT_EQ(asset->tracks().size(), 3u);
            const auto& v = asset->tracks()[0];
            EXPECT_EQ(v.mediaType, MediaType::video);
            EXPECT_EQ(v.naturalSize, (Size{640, 360}));
            EXPECT_EQ(v.timeRange.start, MediaTime::zero());
            EXPECT_EQ(v.timeRange.end(), end) << v.timeRange.description();
            EXPECT_NEAR(v.nominalFrameRate, 30.0, 0.01);
            EXPECT_EQ(asset->tracks()[1].channelCount, 2);  // added first
            EXPECT_EQ(asset->tracks()[2].channelCount, 1);
            EXPECT_NEAR(asset->tracks()[1].timeRange.end().seconds(), end.seconds(), 0.001);
            EXPECT_NEAR(asset->duration().seconds(), end.seconds(), 0.001);

            const auto facts = readBack(file);
            ASSERT_EQ(facts.size(), 3u);
            EXPECT_EQ(facts[0].codec, AV_CODEC_ID_H264);
            EXPECT_EQ(facts[0].profile, FF_PROFILE_H264_HIGH);
            EXPECT_EQ(facts[0].packets, 45);
            // The average bit rate is the encoder's target, not a suggestion.
            const double videoBitRate = facts[0].bytes * 8 / end.seconds();
            EXPECT_GT(videoBitRate, 0.5 * r.video.averageBitRate) << videoBitRate;
            EXPECT_LT(videoBitRate, 1.6 * r.video.averageBitRate) << videoBitRate;
            EXPECT_EQ(facts[1].codec, AV_CODEC_ID_AAC);
            EXPECT_GT(facts[2].packets, 60);
            if (type == FileType::mpeg4) {
                EXPECT_TRUE(indexAtFront(file));
            }
        }
    }
}

TEST(AssetWriter, FragmentedMovieCutShortStillOpensUpToItsLastFragment) {
    TempFolder dir;
    const auto file = dir / "screen.mov";
    Recording r;
    r.realTime = true;
    r.fragmentInterval = MediaTime(600, 600);  // 1 s
    r.frames = 150;                            // 5 s
    r.audio = {{48000, 2, 160000}};
    MediaTime end;
    ASSERT_EQ(write(file, r, &end), AssetWriterStatus::completed);
    {
        const auto whole = Asset::open(file);
        EXPECT_EQ(whole->tracks()[0].timeRange, TimeRange(MediaTime::zero(), end));
        const auto sound = whole->tracks()[1].timeRange;
        EXPECT_NEAR(sound.start.seconds(), 0.0, 1e-9);
        EXPECT_NEAR(sound.end().seconds(), 5.0, 0.001);
        EXPECT_NEAR(whole->duration().seconds(), 5.0, 0.001);
    }

    // As if the recorder had been killed: the file simply stops somewhere in the middle.
    const auto size = std::filesystem::file_size(file);
    std::filesystem::resize_file(file, size * 6 / 10);
    const auto cut = Asset::open(file);
    ASSERT_EQ(cut->tracks(MediaType::video).size(), 1u);
    EXPECT_EQ(cut->tracks(MediaType::audio).size(), 1u);
    EXPECT_GT(cut->duration().seconds(), 1.0);
    EXPECT_LT(cut->duration().seconds(), 5.0);
    const auto facts = readBack(file);
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_GE(facts[0].packets, 30);  // at least the first whole fragment
    EXPECT_LT(facts[0].packets, 150);
}

// What a killed recorder leaves is what is on disk while it still runs: every finished fragment,
// even when the picture is so still that the fragments are tiny.
TEST(AssetWriter, FinishedFragmentsReachTheDiskWhileWriting) {
    TempFolder dir;
    const auto file = dir / "screen.mov";
    AssetWriter writer(file, FileType::quickTimeMovie);
    writer.setMovieFragmentInterval(MediaTime(300, 600));  // 0.5 s
    VideoSettings settings;
    settings.width = 320;
    settings.height = 240;
    settings.maxKeyFrameInterval = 30;
    auto video = AssetWriterInput::video(settings);
    video->setExpectsMediaDataInRealTime(true);
    writer.add(video);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    const auto still = test::patternFrame(320, 240, 0);
    for (int i = 0; i < 60; ++i) {  // 2 s at 30 fps
        for (int spin = 0; spin < 5000 && !video->isReadyForMoreMediaData(); ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(video->append(SampleBuffer::video(still, MediaTime(i, 30))));
    }
    std::shared_ptr<const Asset> partial;
    for (int wait = 0; wait < 100 && !partial; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        try {
            auto asset = Asset::open(file);
            if (asset->duration().isNumeric() && asset->duration().seconds() >= 1.0) partial = asset;
        } catch (const MediaError&) {}
    }
    ASSERT_TRUE(partial) << "no fragment reached the disk while writing (" << std::filesystem::file_size(file)
                         << " bytes)";
    EXPECT_EQ(partial->tracks(MediaType::video).size(), 1u);
    writer.cancelWriting();
}

TEST(AssetWriter, HevcIsTaggedHvc1InBothContainers) {
    for (FileType type : {FileType::quickTimeMovie, FileType::mpeg4}) {
        TempFolder dir;
        const auto file = dir / (type == FileType::mpeg4 ? "out.mp4" : "out.mov");
        Recording r;
        r.type = type;
        r.video.codec = VideoCodec::hevc;
        r.frames = 10;
        ASSERT_EQ(write(file, r), AssetWriterStatus::completed);
        const auto facts = readBack(file);
        ASSERT_EQ(facts.size(), 1u);
        EXPECT_EQ(facts[0].codec, AV_CODEC_ID_HEVC);
        EXPECT_EQ(facts[0].tag, MKTAG('h', 'v', 'c', '1'));
        EXPECT_EQ(facts[0].width, 320);
        EXPECT_EQ(facts[0].packets, 10);
    }
}

TEST(AssetWriter, SamplesBeforeTheSessionStartAreCutAndLateSoundIsPlacedInTime) {
    TempFolder dir;
    const auto file = dir / "out.mov";
    AssetWriter writer(file, FileType::quickTimeMovie);
    auto video = AssetWriterInput::video({VideoCodec::h264, 160, 120, 500'000, 30, 30});
    auto sound = AssetWriterInput::audio({48000, 1, 96000});
    writer.add(video);
    writer.add(sound);
    ASSERT_TRUE(writer.startWriting());
    EXPECT_FALSE(video->append(SampleBuffer::video(test::patternFrame(160, 120, 0), MediaTime(0, 30))))
        << "nothing is taken before the session starts";
    writer.startSession(MediaTime(10, 30));
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(video->append(SampleBuffer::video(test::patternFrame(160, 120, i), MediaTime(i, 30))));
    // Sound only from 1 s after the session start, for 0.5 s; it is meant to sit there.
    for (int k = 0; k < 50; ++k)
        ASSERT_TRUE(
            sound->append(test::tone(48000, 1, k * 480, 480, MediaTime(10, 30) + MediaTime(48000 + k * 480, 48000))));
    video->markAsFinished();
    sound->markAsFinished();
    writer.endSession(MediaTime(60, 30));
    ASSERT_EQ(finish(writer), AssetWriterStatus::completed);

    const auto asset = Asset::open(file);
    EXPECT_EQ(asset->tracks()[0].timeRange, TimeRange(MediaTime::zero(), MediaTime(50, 30)));
    const auto& a = asset->tracks()[1].timeRange;
    EXPECT_NEAR(a.start.seconds(), 0.0, 1e-9);
    EXPECT_NEAR(a.end().seconds(), 1.5, 0.001);  // silence up to 1 s, then the tone
    const auto facts = readBack(file);
    EXPECT_EQ(facts[0].packets, 50);
}

// A tone that starts one second into the session is heard one second in, whether the movie is
// written whole (its edit list skips the encoder's priming) or in fragments (which carry none).
TEST(AssetWriter, SoundIsHeardWhereItsTimeStampsPutItInWholeAndFragmentedMovies) {
    for (const bool fragmented : {false, true}) {
        SCOPED_TRACE(fragmented ? "fragmented" : "whole");
        TempFolder dir;
        const auto file = dir / "out.mov";
        AssetWriter writer(file, FileType::quickTimeMovie);
        if (fragmented) writer.setMovieFragmentInterval(MediaTime(1, 2));
        auto video = AssetWriterInput::video({VideoCodec::h264, 160, 120, 500'000, 30, 30});
        auto sound = AssetWriterInput::audio({48000, 1, 96000});
        writer.add(video);
        writer.add(sound);
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime::zero());
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(video->append(SampleBuffer::video(test::patternFrame(160, 120, i), MediaTime(i, 30))));
        for (int k = 0; k < 100; ++k) {
            const std::int64_t at = k * 960;
            auto buffer = at < 48000 ? SampleBuffer::audio({48000, 1, SampleFormat::s16},
                                                           std::vector<std::uint8_t>(960 * 2, 0), MediaTime(at, 48000))
                                     : test::tone(48000, 1, at, 960, MediaTime(at, 48000));
            ASSERT_TRUE(sound->append(std::move(buffer)));
        }
        video->markAsFinished();
        sound->markAsFinished();
        writer.endSession(MediaTime(2, 1));
        ASSERT_EQ(finish(writer), AssetWriterStatus::completed);

        FILE* p = ::popen(("ffmpeg -v error -i '" + file.string() + "' -map 0:a:0 -f f32le - 2>/dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::vector<float> samples;
        float chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, sizeof(float), 4096, p)) > 0;) samples.insert(samples.end(), chunk, chunk + n);
        ::pclose(p);
        std::size_t onset = 0;
        while (onset < samples.size() && std::fabs(samples[onset]) < 0.05f) ++onset;
        ASSERT_LT(onset, samples.size()) << "no tone";
        EXPECT_NEAR(double(onset) / 48000, 1.0, 0.002);
        EXPECT_NEAR(double(samples.size()) / 48000, 2.0, 0.03);
    }
}

TEST(AssetWriter, RealTimeInputDropsInsteadOfWaiting) {
    TempFolder dir;
    AssetWriter writer(dir / "live.mov", FileType::quickTimeMovie);
    writer.setMovieFragmentInterval(MediaTime(1200, 600));
    auto video = AssetWriterInput::video({VideoCodec::h264, 1920, 1080, 20'000'000, 60, 120});
    video->setExpectsMediaDataInRealTime(true);
    writer.add(video);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    auto frame = test::patternFrame(1920, 1080, 1);
    int refused = 0;
    for (int i = 0; i < 200; ++i)
        if (!video->append(SampleBuffer::video(frame, MediaTime(i, 60)))) ++refused;
    EXPECT_GT(refused, 0) << "200 full-HD frames at once cannot all be encoded without a wait";
    EXPECT_EQ(video->droppedCount(), refused);
    video->markAsFinished();
    writer.endSession(MediaTime(200, 60));
    ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
    const auto facts = readBack(dir / "live.mov");
    EXPECT_EQ(facts.at(0).packets, 200 - refused);
}

// A sound server that renders an output nobody plays to hands over its first block seconds late,
// carrying everything since the capture began, in 10 ms chunks at once. Dropping sound is for an
// encoder that has fallen behind for good, not for such a burst: none of it may be lost.
TEST(AssetWriter, RealTimeSoundTakesALateFirstBlockWhole) {
    TempFolder dir;
    AssetWriter writer(dir / "live.mov", FileType::quickTimeMovie);
    auto sound = AssetWriterInput::audio({48000, 2, 160'000});
    sound->setExpectsMediaDataInRealTime(true);
    writer.add(sound);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    constexpr int chunks = 600;  // six seconds, more than the longest first block
    for (int k = 0; k < chunks; ++k)
        sound->append(test::tone(48000, 2, k * 480, 480, MediaTime(k * 480, 48000)));
    EXPECT_EQ(sound->droppedCount(), 0);
    sound->markAsFinished();
    writer.endSession(MediaTime(chunks * 480, 48000));
    ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
    const auto facts = readBack(dir / "live.mov");
    EXPECT_NEAR(facts.at(0).packets * 1024 / 48000.0, 6.0, 0.05);  // AAC codes 1024 samples a packet
}

// An export hands over frames as fast as the encoder takes them; a big picture must not wait in
// the writer's queue as BGRA (a 4K frame is 33 MB): it is converted on the way in, so the producer
// has it back as soon as append returns, even while the encoder is still behind.
TEST(AssetWriter, OfflineInputGivesEveryPictureBackWhenAppendReturns) {
    TempFolder dir;
    AssetWriter writer(dir / "export.mp4", FileType::mpeg4);
    auto video = AssetWriterInput::video({VideoCodec::h264, 640, 360, 2'000'000, 30, 60});
    video->setExpectsMediaDataInRealTime(false);
    writer.add(video);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    constexpr int kFrames = 12;
    for (int i = 0; i < kFrames; ++i) {
        auto picture = test::patternFrame(640, 360, i);
        const std::weak_ptr<PixelBuffer> held = picture;
        ASSERT_TRUE(video->append(SampleBuffer::video(std::move(picture), MediaTime(i, 30))));
        EXPECT_TRUE(held.expired()) << "frame " << i << " is still held by the writer";
    }
    video->markAsFinished();
    writer.endSession(MediaTime(kFrames, 30));
    ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
    const auto facts = readBack(dir / "export.mp4");
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].packets, kFrames);
    EXPECT_EQ(facts[0].width, 640);
}

// Frames already in the encoders' 4:2:0 reach the movie as they are (a flat colour keeps its
// samples, lossy coding aside) whether they come offline or live, one of another size is scaled
// to the track's, and every picture is let go once encoded: none is kept by the frame lent to the
// encoder.
TEST(AssetWriter, FramesIn420AreEncodedAsTheyAreAndLetGoOnceEncoded) {
    struct Sample {
        int y, u, v;
    };
    const Sample colours[] = {{63, 102, 240}, {145, 54, 34}, {32, 240, 118}};
    for (const bool realTime : {false, true}) {
        SCOPED_TRACE(realTime ? "live" : "offline");
        TempFolder dir;
        AssetWriter writer(dir / "movie.mp4", FileType::mpeg4);
        auto video = AssetWriterInput::video({VideoCodec::h264, 320, 240, 2'000'000, 30, 30});
        video->setExpectsMediaDataInRealTime(realTime);
        writer.add(video);
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime::zero());
        constexpr int kFrames = 30;
        std::vector<std::weak_ptr<PixelBuffer>> lent;
        for (int i = 0; i < kFrames; ++i) {
            // The last frame comes at twice the size.
            const int scale = i == kFrames - 1 ? 2 : 1;
            auto picture = PixelBuffer::make(320 * scale, 240 * scale, PixelFormat::yuv420);
            const Sample& c = colours[i * 3 / kFrames];
            for (int p = 0; p < 3; ++p)
                std::memset(picture->plane(p), p == 0 ? c.y : p == 1 ? c.u : c.v,
                            std::size_t(picture->planeStride(p)) * std::size_t(picture->planeHeight(p)));
            lent.push_back(picture);
            for (int spin = 0; spin < 5000 && !video->isReadyForMoreMediaData(); ++spin)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(video->append(SampleBuffer::video(std::move(picture), MediaTime(i, 30))));
        }
        video->markAsFinished();
        writer.endSession(MediaTime(kFrames, 30));
        ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
        for (int i = 0; i < kFrames; ++i) EXPECT_TRUE(lent[std::size_t(i)].expired()) << "frame " << i;

        ASSERT_TRUE(test::ffmpeg("-i " + test::q(dir / "movie.mp4") + " -f rawvideo -pix_fmt yuv420p " +
                                 test::q(dir / "frames.yuv")));
        std::ifstream in(dir / "frames.yuv", std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        constexpr std::size_t kFrameBytes = 320 * 240 * 3 / 2;
        ASSERT_EQ(bytes.size(), kFrameBytes * kFrames);
        for (int i : {0, 12, 25, kFrames - 1}) {
            SCOPED_TRACE(i);
            const Sample& c = colours[i * 3 / kFrames];
            const std::size_t at = kFrameBytes * std::size_t(i);
            EXPECT_NEAR(std::uint8_t(bytes[at + 120 * 320 + 160]), c.y, 2);
            EXPECT_NEAR(std::uint8_t(bytes[at + 320 * 240 + 60 * 160 + 80]), c.u, 2);
            EXPECT_NEAR(std::uint8_t(bytes[at + 320 * 240 * 5 / 4 + 60 * 160 + 80]), c.v, 2);
        }
    }
}

// An export's frames say how long they last, and its encoder keeps frames for its look-ahead
// anyway: each frame goes to the encoder as it comes, and its picture (a whole frame at 4K) back to
// whoever drew it, instead of waiting for the next frame to say how long it lasts. The movie still
// holds every frame and ends at the session end.
TEST(AssetWriter, OfflineFramesThatSayHowLongTheyLastAreLetGoBeforeTheNextOneComes) {
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        SCOPED_TRACE(codec == VideoCodec::h264 ? "H.264" : "HEVC");
        TempFolder dir;
        const auto file = dir / "export.mp4";
        AssetWriter writer(file, FileType::mpeg4);
        auto video = AssetWriterInput::video({codec, 320, 240, 1'000'000, 30, 30});
        video->setExpectsMediaDataInRealTime(false);
        writer.add(video);
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime::zero());
        constexpr int kFrames = 8;
        for (int i = 0; i < kFrames; ++i) {
            auto picture = PixelBuffer::make(320, 240, PixelFormat::yuv420);
            for (int p = 0; p < 3; ++p)
                std::memset(picture->plane(p), p == 0 ? 40 + 16 * i : 128,
                            std::size_t(picture->planeStride(p)) * std::size_t(picture->planeHeight(p)));
            const std::weak_ptr<PixelBuffer> lent = picture;
            ASSERT_TRUE(video->append(SampleBuffer::video(std::move(picture), MediaTime(i, 30), MediaTime(1, 30))));
            for (int spin = 0; spin < 5000 && !lent.expired(); ++spin)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(lent.expired()) << "frame " << i << " is held until the next one comes";
        }
        video->markAsFinished();
        writer.endSession(MediaTime(kFrames, 30));
        ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
        const auto asset = Asset::open(file);
        ASSERT_EQ(asset->tracks().size(), 1u);
        EXPECT_EQ(asset->tracks()[0].timeRange.end(), MediaTime(kFrames, 30))
            << asset->tracks()[0].timeRange.description();
        EXPECT_EQ(readBack(file).at(0).packets, kFrames);
    }
}

// A live screen recording of a still desktop: a page of text-like detail that does not move. The
// encoder has far more bit rate than a still picture needs; what it does with the surplus decides
// how large, and how slow to decode, every key frame is.
TEST(AssetWriter, StillDesktopRecordedLiveLeavesTheBitBudgetUnspent) {
    TempFolder dir;
    const auto file = dir / "still.mov";
    AssetWriter writer(file, FileType::quickTimeMovie);
    writer.setMovieFragmentInterval(MediaTime(600, 600));
    constexpr int kW = 640, kH = 360, kFps = 30, kFrames = 60;
    auto video = AssetWriterInput::video({VideoCodec::h264, kW, kH, 20'000'000, kFps, kFps});
    video->setExpectsMediaDataInRealTime(true);
    writer.add(video);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    auto page = PixelBuffer::make(kW, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool ink = (y / 12) % 2 == 0 && (x * 7 + y * 3 + (x / 9) * 13) % 11 < 4;
            page->pixels(y)[x] = ink ? 0xFF303040u : 0xFFEFEFF2u;
        }
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        std::this_thread::sleep_until(wallStart + std::chrono::microseconds(std::int64_t(i) * 1'000'000 / kFps));
        for (int spin = 0; spin < 5000 && !video->isReadyForMoreMediaData(); ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(video->append(SampleBuffer::video(page, MediaTime(i, kFps))));
    }
    video->markAsFinished();
    writer.endSession(MediaTime(kFrames, kFps));
    ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
    const auto facts = readBack(file);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].packets, kFrames);
    // Its two key frames come to about 350 kB when the surplus makes them near-lossless, and to
    // half of that at a quality that keeps the text crisp.
    EXPECT_LT(facts[0].bytes, 250'000) << "a still page should not fill its key frames with the unspent budget";
}

// Live H.264 (screen and webcam recordings) is entropy-coded with CAVLC, which decodes the
// recordings' large key frames several times faster than CABAC does, so an exact seek in the
// editor waits less; exports keep CABAC, whose smaller files are what they are made for.
TEST(AssetWriter, LiveH264IsCodedWithCavlcAndExportsWithCabac) {
    for (const bool realTime : {true, false}) {
        SCOPED_TRACE(realTime ? "live" : "offline");
        TempFolder dir;
        const auto file = dir / "movie.mov";
        AssetWriter writer(file, FileType::quickTimeMovie);
        auto video = AssetWriterInput::video({VideoCodec::h264, 320, 240, 2'000'000, 30, 30});
        video->setExpectsMediaDataInRealTime(realTime);
        writer.add(video);
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime::zero());
        for (int i = 0; i < 10; ++i) {
            for (int spin = 0; spin < 5000 && !video->isReadyForMoreMediaData(); ++spin)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(video->append(SampleBuffer::video(test::patternFrame(320, 240, i), MediaTime(i, 30))));
        }
        video->markAsFinished();
        writer.endSession(MediaTime(10, 30));
        ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
        // The picture parameter set says which entropy coder the slices use.
        const std::string cmd = "ffmpeg -hide_banner -nostdin -i " + test::q(file) +
                                " -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string flag;
        char line[512];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            const std::string text = line;
            if (flag.empty() && text.find("entropy_coding_mode_flag") != std::string::npos)
                flag = text.substr(text.find_last_of('=') + 1);
        }
        ::pclose(pipe);
        ASSERT_FALSE(flag.empty()) << "ffmpeg showed no picture parameter set";
        EXPECT_EQ(std::stoi(flag), realTime ? 0 : 1) << "1 is CABAC, 0 CAVLC";
    }
}

// An export of a still page of small detail with a clip playing in a corner, encoded offline at an
// export's average bit rate (0.07 bits per pixel for HEVC, 0.11 for H.264) with a key frame every
// second, the export's length given as an export gives it. Each rate control learns the picture
// during the first frames; x265 alone began them near a quantiser of 37, 8 dB below x264's worst
// frame on the same pictures. What HEVC spends more on its first second comes back from the rest:
// on pictures that take all the rate allows (scrolling text and a shifting pattern over most of the
// frame), the whole file stays within the average rate, where four times the rate for the first
// second alone made a 2 s movie 41% and a 6 s one 18% larger. A movie of two seconds has too little
// rest to take a boost back from, so its first second is checked only with the length not given.
struct RateCase {
    double seconds;
    bool lengthGiven;  // a writer not told the length boosts the first second all the same
    bool busy;         // the clip fills most of the frame: the size, not the worst frame, is checked
};
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.seconds << " s" << (c.lengthGiven ? "" : ", length not given") << (c.busy ? ", busy" : "");
}

class HevcExports : public testing::TestWithParam<RateCase> {};

TEST_P(HevcExports, WorstFrameStaysNearH264sWithinTheAverageRate) {
    constexpr int kW = 640, kH = 360, kFps = 30;
    const RateCase c = GetParam();
    const int frameCount = int(c.seconds * kFps);
    const auto pageAt = [&c](int frame) {
        auto page = PixelBuffer::make(kW, kH, PixelFormat::yuv420);
        for (int y = 0; y < kH; ++y) {
            std::uint8_t* row = page->plane(0) + std::size_t(y) * std::size_t(page->planeStride(0));
            for (int x = 0; x < kW; ++x) {
                // Lines of words: strokes two pixels wide, a gap between words.
                const bool ink = y % 16 >= 4 && y % 16 < 12 && x % 4 < 2 && (x / 24 + y / 16) % 5 != 0;
                if (c.busy && x >= 160 && y >= 90) {
                    // Text scrolling a line and a half a second beside a shifting pattern.
                    const int sy = y + frame;
                    const bool scrolled = sy % 16 >= 4 && sy % 16 < 12 && x % 4 < 2 && (x / 24 + sy / 16) % 5 != 0;
                    row[x] = x < 400 ? (scrolled ? 48 : 230) : std::uint8_t((x * x / 7 + y * 3 + frame * 5) & 255);
                    continue;
                }
                const bool clip = x >= 480 && y >= 200 && x < 608 && y < 328;
                row[x] = clip ? std::uint8_t((x * 2 + y + frame * 9) & 255) : ink ? 48 : 230;
            }
        }
        for (int p = 1; p < 3; ++p)
            std::memset(page->plane(p), 128, std::size_t(page->planeStride(p)) * std::size_t(page->planeHeight(p)));
        return page;
    };
    struct Encoded {
        double worstFrame = 0;    // Y-PSNR against the pictures given
        double bitsOverRate = 0;  // the file's bits over the average rate times the length
    };
    const auto encode = [&](VideoCodec codec) -> Encoded {
        TempFolder dir;
        AssetWriter writer(dir / "movie.mp4", FileType::mpeg4);
        const std::int64_t rate = std::int64_t(kW * kH * kFps * (codec == VideoCodec::hevc ? 0.07 : 0.11));
        VideoSettings settings{codec, kW, kH, rate, kFps, kFps};
        if (c.lengthGiven) settings.expectedDuration = c.seconds;
        auto video = AssetWriterInput::video(settings);
        video->setExpectsMediaDataInRealTime(false);
        writer.add(video);
        if (!writer.startWriting()) return {};
        writer.startSession(MediaTime::zero());
        for (int i = 0; i < frameCount; ++i) {
            for (int spin = 0; spin < 5000 && !video->isReadyForMoreMediaData(); ++spin)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!video->append(SampleBuffer::video(pageAt(i), MediaTime(i, kFps)))) return {};
        }
        video->markAsFinished();
        writer.endSession(MediaTime(frameCount, kFps));
        if (finish(writer) != AssetWriterStatus::completed) return {};
        Encoded encoded;
        encoded.bitsOverRate = 8.0 * double(std::filesystem::file_size(dir / "movie.mp4")) /
                               (double(rate) * c.seconds);
        if (!test::ffmpeg("-i " + test::q(dir / "movie.mp4") + " -f rawvideo -pix_fmt yuv420p " +
                          test::q(dir / "frames.yuv")))
            return {};
        std::ifstream in(dir / "frames.yuv", std::ios::binary);
        const std::string frames{std::istreambuf_iterator<char>(in), {}};
        constexpr std::size_t kFrameBytes = std::size_t(kW) * kH * 3 / 2;
        if (frames.size() != kFrameBytes * std::size_t(frameCount)) return {};
        double worst = 100;
        for (int i = 0; i < frameCount; ++i) {
            const auto page = pageAt(i);
            double squares = 0;
            for (int y = 0; y < kH; ++y) {
                const char* decoded = frames.data() + std::size_t(i) * kFrameBytes + std::size_t(y) * kW;
                const std::uint8_t* given = page->plane(0) + std::size_t(y) * std::size_t(page->planeStride(0));
                for (int x = 0; x < kW; ++x) {
                    const double d = double(std::uint8_t(decoded[x])) - double(given[x]);
                    squares += d * d;
                }
            }
            worst = std::min(worst, 10 * std::log10(255.0 * 255.0 * kW * kH / std::max(squares, 1.0)));
        }
        encoded.worstFrame = worst;
        return encoded;
    };
    const Encoded h264 = encode(VideoCodec::h264);
    const Encoded hevc = encode(VideoCodec::hevc);
    ASSERT_GT(h264.worstFrame, c.busy ? 5 : 30) << "the H.264 movie could not be made or read back";
    ASSERT_GT(hevc.worstFrame, 5) << "the HEVC movie could not be made or read back";
    if (c.busy) {
        // The container's own bytes are a fraction of a percent of these movies.
        EXPECT_LE(hevc.bitsOverRate, 1.03) << "the HEVC movie takes " << hevc.bitsOverRate << " times its average rate";
    } else {
        EXPECT_GT(hevc.worstFrame, h264.worstFrame - 3)
            << "HEVC's worst frame is at " << hevc.worstFrame << " dB Y-PSNR, H.264's at " << h264.worstFrame;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, HevcExports,
                         testing::Values(RateCase{2, false, false}, RateCase{6, true, false},
                                         RateCase{2, true, true}, RateCase{6, true, true}),
                         [](const testing::TestParamInfo<RateCase>& info) {
                             return std::to_string(int(info.param.seconds)) + "Seconds" +
                                    (info.param.lengthGiven ? "" : "LengthNotGiven") + (info.param.busy ? "Busy" : "");
                         });

// As an export feeds it: each input has its own producer thread that appends as fast as it can
// and is held back by append() alone while its encoder is busy.
TEST(AssetWriter, ProducersHeldBackByAppendDeliverEverySample) {
    TempFolder dir;
    const auto file = dir / "export.mp4";
    AssetWriter writer(file, FileType::mpeg4);
    writer.setShouldOptimizeForNetworkUse(true);
    auto video = AssetWriterInput::video({VideoCodec::h264, 320, 240, 1'000'000, 30, 60});
    auto sound = AssetWriterInput::audio({48000, 2, 160000});
    writer.add(video);
    writer.add(sound);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    constexpr int kFrames = 90;
    constexpr std::int64_t kSoundFrames = 3 * 48000;
    std::atomic<int> refused{0};
    {
        std::jthread pictures([&] {
            for (int i = 0; i < kFrames; ++i)
                if (!video->append(SampleBuffer::video(test::patternFrame(320, 240, i), MediaTime(i, 30)))) ++refused;
            video->markAsFinished();
        });
        std::jthread tones([&] {
            for (std::int64_t at = 0; at < kSoundFrames; at += 1024)
                if (!sound->append(test::tone(48000, 2, at, 1024, MediaTime(at, 48000)))) ++refused;
            sound->markAsFinished();
        });
    }
    EXPECT_EQ(refused.load(), 0);
    writer.endSession(MediaTime(kFrames, 30));
    ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
    EXPECT_EQ(Asset::open(file)->duration(), MediaTime(3, 1));
    const auto facts = readBack(file);
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[0].packets, kFrames);
    EXPECT_GE(facts[1].packets, int(kSoundFrames / 1024));
    EXPECT_TRUE(indexAtFront(file));
}

TEST(AssetWriter, CancelRemovesTheFileAndStopsTakingSamples) {
    TempFolder dir;
    const auto file = dir / "gone.mov";
    AssetWriter writer(file, FileType::quickTimeMovie);
    auto video = AssetWriterInput::video({VideoCodec::h264, 320, 240, 1'000'000, 30, 60});
    writer.add(video);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    for (int i = 0; i < 10; ++i) video->append(SampleBuffer::video(test::patternFrame(320, 240, i), MediaTime(i, 30)));
    writer.cancelWriting();
    EXPECT_EQ(writer.status(), AssetWriterStatus::cancelled);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(video->isReadyForMoreMediaData());
    EXPECT_FALSE(video->append(SampleBuffer::video(test::patternFrame(320, 240, 0), MediaTime(20, 30))));
    EXPECT_EQ(finish(writer), AssetWriterStatus::cancelled);
}

TEST(AssetWriter, RefusesPlacesItCannotWriteAndSettingsItCannotEncode) {
    TempFolder dir;
    std::ofstream(dir / "taken.mov") << "keep me";
    struct Case {
        std::filesystem::path path;
        const char* words;
    } cases[] = {{dir / "taken.mov", "already exists"}, {dir / "no" / "such.mov", "folder does not exist"}};
    for (const auto& c : cases) {
        try {
            AssetWriter w(c.path, FileType::quickTimeMovie);
            ADD_FAILURE() << c.path << " was accepted";
        } catch (const MediaError& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path.filename().string()), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "taken.mov"), 7u);

    AssetWriter writer(dir / "x.mov", FileType::quickTimeMovie);
    EXPECT_FALSE(writer.canAdd(*AssetWriterInput::video({VideoCodec::h264, 321, 240, 0, 30, 0})));
    EXPECT_FALSE(writer.canAdd(*AssetWriterInput::audio({48000, 6, 160000})));
    EXPECT_THROW(writer.add(AssetWriterInput::audio({48000, 0, 160000})), MediaError);
    EXPECT_FALSE(writer.startWriting()) << "a movie without tracks";
    EXPECT_EQ(writer.status(), AssetWriterStatus::failed);
    ASSERT_TRUE(writer.error().has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "x.mov"));
}

TEST(AssetWriter, SoundInputThatNeverHearsAnythingDoesNotSpoilTheMovie) {
    for (bool fragmented : {false, true}) {
        TempFolder dir;
        const auto file = dir / "quiet.mov";
        AssetWriter writer(file, FileType::quickTimeMovie);
        if (fragmented) writer.setMovieFragmentInterval(MediaTime(1200, 600));
        auto video = AssetWriterInput::video({VideoCodec::h264, 160, 120, 500'000, 30, 30});
        video->setExpectsMediaDataInRealTime(true);
        auto mic = AssetWriterInput::audio({48000, 1, 96000});
        mic->setExpectsMediaDataInRealTime(true);
        writer.add(video);
        writer.add(mic);
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime(5, 1));
        for (int i = 0; i < 20; ++i) {
            while (!video->isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            video->append(SampleBuffer::video(test::patternFrame(160, 120, i), MediaTime(5, 1) + MediaTime(i, 30)));
        }
        video->markAsFinished();
        mic->markAsFinished();
        writer.endSession(MediaTime(5, 1) + MediaTime(20, 30));
        ASSERT_EQ(finish(writer), AssetWriterStatus::completed) << (writer.error() ? writer.error()->what() : "");
        const auto asset = Asset::open(file);
        EXPECT_EQ(asset->tracks(MediaType::video).at(0).timeRange.end(), MediaTime(20, 30));
        EXPECT_EQ(readBack(file).at(0).packets, 20);
    }
}

TEST(AssetWriter, SoundOfAnotherRateAndLayoutIsConverted) {
    TempFolder dir;
    const auto file = dir / "converted.m4v";
    AssetWriter writer(file, FileType::mpeg4);
    auto mic = AssetWriterInput::audio({48000, 1, 96000});
    writer.add(mic);
    ASSERT_TRUE(writer.startWriting());
    writer.startSession(MediaTime::zero());
    // One second of 44.1 kHz stereo floats in 10 ms pieces.
    for (int k = 0; k < 100; ++k) {
        std::vector<std::uint8_t> bytes(441 * 2 * sizeof(float));
        auto* f = reinterpret_cast<float*>(bytes.data());
        for (int i = 0; i < 441 * 2; ++i) f[i] = 0.25f * float(std::sin((k * 441 + i / 2) * 0.05));
        ASSERT_TRUE(mic->append(
            SampleBuffer::audio({44100, 2, SampleFormat::f32}, std::move(bytes), MediaTime(k * 441, 44100))));
    }
    mic->markAsFinished();
    ASSERT_EQ(finish(writer), AssetWriterStatus::completed);
    const auto track = Asset::open(file)->tracks().at(0);
    EXPECT_EQ(track.sampleRate, 48000);
    EXPECT_EQ(track.channelCount, 1);
    EXPECT_NEAR(track.timeRange.end().seconds(), 1.0, 0.002);
}

// A disk that fills up while a recording runs: the writer must fail, say why, refuse further
// samples and still answer its finish. Run in a child process whose file size is limited; the
// exit code tells what went wrong.
int recordUntilTheDiskIsFull(const std::filesystem::path& file) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{200'000, 200'000};
    setrlimit(RLIMIT_FSIZE, &limit);
    AssetWriter writer(file, FileType::quickTimeMovie);
    writer.setMovieFragmentInterval(MediaTime(60, 600));
    auto video = AssetWriterInput::video({VideoCodec::h264, 320, 240, 8'000'000, 30, 30});
    writer.add(video);
    if (!writer.startWriting()) return 2;
    writer.startSession(MediaTime::zero());
    bool refused = false;
    for (int i = 0; i < 600 && !refused; ++i)
        refused = !video->append(SampleBuffer::video(test::patternFrame(320, 240, i * 7), MediaTime(i, 30)));
    if (!refused) return 3;
    if (finish(writer) != AssetWriterStatus::failed) return 4;
    if (!writer.error() || std::string(writer.error()->what()).find("full.mov") == std::string::npos) return 5;
    return 0;
}

TEST(AssetWriterDeathTest, FullDiskFailsTheWriterWithAReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder dir;
    EXPECT_EXIT(std::_Exit(recordUntilTheDiskIsFull(dir / "full.mov")), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cvl
