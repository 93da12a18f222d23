// The libraries' lines: only warnings and errors reach the routed sink, each line whole (also when
// it is written in pieces, and from several threads at once), and nothing reaches standard error.

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/MediaLog.h"

extern "C" {
#include <libavutil/log.h>
}

namespace cvl {
namespace {

// The fixture's sink gathers each routed line with its level in lines_. The sink captures this, so
// it must be out of use before the fixture is destroyed, which is why TearDown puts the default
// callback back.
class MediaLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        routeMediaLibraryLogs([this](MediaLogLevel level, std::string_view line) {
            // av_log runs the sink on the calling thread, so several writers can arrive here at
            // once.
            std::lock_guard lock(mutex_);
            lines_.emplace_back(level, std::string(line));
        });
    }
    void TearDown() override {
        // Callback and level are global to the process, so both go back to FFmpeg's defaults for
        // whatever test runs next.
        av_log_set_callback(av_log_default_callback);
        av_log_set_level(AV_LOG_INFO);
    }
    std::vector<std::pair<MediaLogLevel, std::string>> lines() {
        // The copy is made under the lock, so callers compare it without holding the mutex.
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::mutex mutex_;
    std::vector<std::pair<MediaLogLevel, std::string>> lines_;
};

TEST_F(MediaLogTest, KeepsWarningsAndErrorsOffStandardError) {
    ::testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_INFO, "frame I:1     Avg QP:20.00  size: 1234\n");
    av_log(nullptr, AV_LOG_VERBOSE, "using cpu capabilities: MMX2 SSE2Fast\n");
    // No newline ends this piece, so it must be held until the next call completes the line; the
    // two calls yield one entry.
    av_log(nullptr, AV_LOG_WARNING, "Past duration 0.6 ");
    av_log(nullptr, AV_LOG_WARNING, "too large\n");
    av_log(nullptr, AV_LOG_ERROR, "Invalid data found when processing input\n");
    av_log(nullptr, AV_LOG_FATAL, "Out of memory\n");
    // This call also ends the capture, so it has to follow the last av_log.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const std::vector<std::pair<MediaLogLevel, std::string>> expected{
        {MediaLogLevel::warning, "Past duration 0.6 too large"},
        {MediaLogLevel::error, "Invalid data found when processing input"},
        {MediaLogLevel::error, "Out of memory"},
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(MediaLogTest, LinesWrittenInPiecesOnSeveralThreadsStayWhole) {
    constexpr int threads = 4;
    constexpr int perThread = 50;
    {
        // Each jthread joins in its destructor, so leaving this block waits for all writers before
        // the lines are read.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < perThread; ++i) {
                    av_log(nullptr, AV_LOG_WARNING, "writer %d ", t);
                    av_log(nullptr, AV_LOG_WARNING, "line %d\n", i);
                }
            });
        }
    }
    const auto got = lines();
    ASSERT_EQ(got.size(), std::size_t(threads * perThread));
    // next[t] is the line number due from writer t. Writers may interleave with each other, but
    // each one's lines must come as 0, 1, 2 and so on to 49.
    std::vector<int> next(threads, 0);
    for (const auto& [level, line] : got) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &i), 2) << line;
        // Checked with ASSERT because t indexes next just below.
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[std::size_t(t)]++) << line;
        EXPECT_EQ(level, MediaLogLevel::warning);
    }
}

}  // namespace
}  // namespace cvl
