// The preview copy of a movie: the same frame at every time, key frames a quarter second apart, no
// trace left by a stopped or failed copy, and readiness following the movie's age.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "media/Asset.h"
#include "media/AssetWriter.h"
#include "base/MediaError.h"
#include "media/PreviewProxy.h"
#include "media/composition/SourceDecoders.h"
#include "support/Ffprobe.h"
#include "support/FrameNumberMedia.h"
#include "support/TempFolder.h"
#include "MediaTestSupport.h"

namespace cvl {
namespace {

// The presentation times of the key frames of the movie's first video stream, in seconds.
std::vector<double> keyFrameTimes(const std::filesystem::path& movie) {
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " +
                            test::shellQuote(movie);
    std::vector<double> times;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return times;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        double t = 0;
        char flags[16] = {};
        if (std::sscanf(line, "%lf,%15s", &t, flags) == 2 && flags[0] == 'K') times.push_back(t);
    }
    ::pclose(pipe);
    return times;
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename());
    return files;
}

TEST(PreviewProxyTest, CopyShowsTheMoviesFrameAtEveryTimeWithKeyFramesAQuarterSecondApart) {
    test::TempFolder dir;
    test::NumberedMovie spec;
    spec.fps = 30;
    spec.seconds = 4;
    spec.keyInterval = 60;
    spec.toneHz = 440;  // a sound track, which the copy leaves out
    const auto movie = dir / "screen.mov";
    ASSERT_TRUE(test::makeNumberedMovie(movie, spec));

    const auto proxy = previewproxy::pathFor(movie);
    EXPECT_EQ(proxy, dir / "screen.preview.mov");
    EXPECT_FALSE(previewproxy::isReady(movie));
    ASSERT_TRUE(previewproxy::make(movie, proxy));
    EXPECT_TRUE(previewproxy::isReady(movie));
    EXPECT_EQ(filesIn(dir.path()).size(), 2u) << "no part file is left beside the copy";

    const auto original = Asset::open(movie)->tracks(MediaType::video).front();
    const auto copy = Asset::open(proxy);
    ASSERT_EQ(copy->tracks(MediaType::video).size(), 1u);
    EXPECT_TRUE(copy->tracks(MediaType::audio).empty());
    EXPECT_EQ(copy->tracks(MediaType::video).front().timeRange, original.timeRange);
    EXPECT_EQ(copy->tracks(MediaType::video).front().naturalSize.width, original.naturalSize.width);

    const int interval = previewproxy::keyFrameInterval(spec.fps);
    EXPECT_EQ(interval, 8);
    const std::vector<double> keys = keyFrameTimes(proxy);
    ASSERT_GE(keys.size(), 2u);
    for (std::size_t i = 1; i < keys.size(); ++i)
        EXPECT_LE(keys[i] - keys[i - 1], interval / double(spec.fps) + 1e-3) << "after the key frame at " << keys[i - 1];

    // Forward, backward and far jumps, and times between two frames: the copy's decoder lands on
    // the frame the movie's own does.
    detail::VideoSourceDecoder fromMovie(movie.string(), original.streamIndex);
    detail::VideoSourceDecoder fromCopy(proxy.string(), copy->tracks(MediaType::video).front().streamIndex);
    for (double t : {0.0, 0.02, 1.51, 3.97, 0.74, 2.0, 2.016, 0.3}) {
        auto a = fromMovie.frameAt(t);
        auto b = fromCopy.frameAt(t);
        ASSERT_TRUE(a && b) << "at " << t;
        EXPECT_EQ(test::frameNumberOf(*b), test::frameNumberOf(*a)) << "at " << t;
        EXPECT_DOUBLE_EQ(fromCopy.lastFrameTime(), fromMovie.lastFrameTime()) << "at " << t;
    }
}

// "screen.mov" of `seconds` in `dir`.
std::filesystem::path numberedScreenMovie(const test::TempFolder& dir, double seconds) {
    test::NumberedMovie spec;
    spec.seconds = seconds;
    const auto movie = dir / "screen.mov";
    return test::makeNumberedMovie(movie, spec) ? movie : std::filesystem::path();
}

TEST(PreviewProxyTest, StoppedOrFailedCopyLeavesNothingBehind) {
    test::TempFolder dir;
    const auto movie = numberedScreenMovie(dir, 8);
    ASSERT_FALSE(movie.empty());

    // Stopped before it starts, and stopped once its part file is being written.
    std::stop_source before;
    before.request_stop();
    EXPECT_FALSE(previewproxy::make(movie, previewproxy::pathFor(movie), before.get_token()));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::filesystem::path>{"screen.mov"});
    std::stop_source during;
    std::jthread watcher([&](std::stop_token done) {
        while (!done.stop_requested() && filesIn(dir.path()).size() < 2) std::this_thread::yield();
        during.request_stop();
    });
    EXPECT_FALSE(previewproxy::make(movie, previewproxy::pathFor(movie), during.get_token()));
    watcher.request_stop();
    watcher.join();
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::filesystem::path>{"screen.mov"});

    // A disk that would be left with less free room than the copy must leave is not written to.
    std::error_code error;
    const std::uintmax_t available = std::filesystem::space(dir.path(), error).available;
    ASSERT_FALSE(error);
    EXPECT_FALSE(previewproxy::make(movie, previewproxy::pathFor(movie), {}, available + (std::uintmax_t(1) << 30)));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::filesystem::path>{"screen.mov"});

    // A movie cut off in the middle of its header cannot be read.
    const auto damaged = dir / "damaged.mov";
    std::filesystem::copy_file(movie, damaged);
    std::filesystem::resize_file(damaged, 200);
    EXPECT_THROW(previewproxy::make(damaged, previewproxy::pathFor(damaged)), MediaError);
    EXPECT_FALSE(std::filesystem::exists(previewproxy::pathFor(damaged)));
    EXPECT_EQ(filesIn(dir.path()).size(), 2u);
}

// A part file left by a copy that was cut off goes; the one a running copy writes stays, however
// often a sweep comes by while it is written.
TEST(PreviewProxyTest, ALeftoverPartFileIsRemovedButARunningCopysIsNot) {
    test::TempFolder dir;
    const auto movie = numberedScreenMovie(dir, 8);
    ASSERT_FALSE(movie.empty());
    const auto part = previewproxy::partPathFor(movie);
    EXPECT_EQ(part, dir / "screen.preview.part.mov");

    { std::ofstream(part) << "a copy cut off mid-way"; }
    EXPECT_TRUE(previewproxy::removeLeftover(movie));
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_FALSE(previewproxy::removeLeftover(movie)) << "nothing left to remove";

    std::atomic<bool> done{false};
    bool made = false;
    std::string failure;
    std::jthread copy([&] {
        try {
            made = previewproxy::make(movie, previewproxy::pathFor(movie));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        done = true;
    });
    int sweepsWhileWriting = 0;
    while (!done) {
        if (std::filesystem::exists(part)) {
            ++sweepsWhileWriting;
            EXPECT_FALSE(previewproxy::removeLeftover(movie));
        }
        std::this_thread::yield();
    }
    copy.join();
    EXPECT_TRUE(made) << failure;
    EXPECT_TRUE(previewproxy::isReady(movie));
    EXPECT_GT(sweepsWhileWriting, 0);
}

// A recording of a still desktop: a few frames at uneven times, the last one held until the
// recording stopped seconds later. The copy keeps that end, or it would never match its movie.
TEST(PreviewProxyTest, CopyOfAMovieWhoseLastFrameIsHeldLongEndsWhereTheMovieEnds) {
    test::TempFolder dir;
    const auto movie = dir / "screen.mov";
    {
        AssetWriter writer(movie, FileType::quickTimeMovie);
        auto video = AssetWriterInput::video(VideoSettings{VideoCodec::h264, 320, 240, 1'000'000, 60, 120});
        video->setExpectsMediaDataInRealTime(false);
        writer.add(video);
        ASSERT_TRUE(writer.startWriting());
        writer.startSession(MediaTime::zero());
        const int ticks[] = {0, 6, 31, 120, 138};  // sixtieths of a second
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(video->append(SampleBuffer::video(test::patternFrame(320, 240, i), MediaTime(ticks[i], 60))));
        video->markAsFinished();
        writer.endSession(MediaTime(352, 60));
        ASSERT_EQ(test::finish(writer), AssetWriterStatus::completed);
    }
    const auto original = Asset::open(movie)->tracks(MediaType::video).front();
    ASSERT_GT(original.timeRange.end().seconds(), 138 / 60.0 + 1) << "the last frame is held long";

    const auto proxy = previewproxy::pathFor(movie);
    ASSERT_TRUE(previewproxy::make(movie, proxy));
    const auto copy = Asset::open(proxy)->tracks(MediaType::video).front();
    EXPECT_NEAR(copy.timeRange.start.seconds(), original.timeRange.start.seconds(), 1e-4);
    EXPECT_NEAR(copy.timeRange.end().seconds(), original.timeRange.end().seconds(), 1e-4);
    detail::VideoSourceDecoder fromMovie(movie.string(), original.streamIndex);
    detail::VideoSourceDecoder fromCopy(proxy.string(), copy.streamIndex);
    for (double t : {0.0, 0.2, 1.9, 2.4, 4.5}) {
        ASSERT_TRUE(fromMovie.frameAt(t) && fromCopy.frameAt(t)) << "at " << t;
        EXPECT_DOUBLE_EQ(fromCopy.lastFrameTime(), fromMovie.lastFrameTime()) << "at " << t;
    }
}

TEST(PreviewProxyTest, CopyOlderThanItsMovieIsNotReady) {
    test::TempFolder dir;
    const auto movie = numberedScreenMovie(dir, 1);
    ASSERT_FALSE(movie.empty());
    ASSERT_TRUE(previewproxy::make(movie, previewproxy::pathFor(movie)));
    ASSERT_TRUE(previewproxy::isReady(movie));
    // The movie written again after its copy was made (a recording replaced under the same name).
    std::filesystem::last_write_time(movie, std::filesystem::last_write_time(previewproxy::pathFor(movie)) +
                                                std::chrono::seconds(5));
    EXPECT_FALSE(previewproxy::isReady(movie));
}

}  // namespace
}  // namespace cvl
