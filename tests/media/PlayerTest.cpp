// The preview player on a movie whose frames show their own numbers: exact seeks, the periodic
// time, the end notification and restyles, lateness, and the sound kept in step with the picture
// by a stand-in device (the real output is tested with the platform layer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "media/Asset.h"
#include "media/Player.h"
#include "support/FrameNumberMedia.h"
#include "support/PlayerSupport.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

MediaTime sec(double s) { return MediaTime::fromSeconds(s, 6000); }

class PlayerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        test::NumberedMovie movie;
        movie.seconds = 6;
        movie.keyInterval = 60;
        const auto file = test::sharedNumberedMovie(movie);  // once per test run
        ASSERT_FALSE(file.empty());
        asset_ = Asset::open(file);
    }
    static void TearDownTestSuite() {
        asset_.reset();
    }

    static PlayerItem item(std::optional<std::uint32_t> fill = std::nullopt) {
        PlayerItem it;
        it.composition.addMutableTrack(MediaType::video)
            ->insertTimeRange(TimeRange::fromStartEnd(sec(0), sec(6)), asset_, asset_->tracks(MediaType::video)[0],
                              sec(0));
        it.videoComposition = test::copyComposition(6, fill);
        return it;
    }

    // Seeks and waits for the completion; answers whether it finished.
    bool seekAndWait(double t) {
        std::optional<bool> finished;
        player.seek(t, [&](bool f) { finished = f; });
        main.runUntil([&] { return finished.has_value(); }, 5s);
        return finished.value_or(false);
    }

    int shownFrame() {
        auto frame = player.currentFrame();
        return frame ? test::frameNumberOf(*frame) : -2;
    }

    static inline std::shared_ptr<const Asset> asset_;
    test::TestMainThread main;
    Player player{main.executor()};
};

TEST_F(PlayerTest, ExactSeeksShowTheFrameAtTheTargetForwardAndBack) {
    player.replaceCurrentItem(item());
    ASSERT_TRUE(main.runUntil([&] { return player.currentFrame() != nullptr; }));
    EXPECT_EQ(shownFrame(), 0);
    // Between key frames, just before a frame boundary, backwards past a key frame, and the end.
    // Targets are media times at timescale 6000, so 4.0333 is 24200/6000, frame 121's start.
    for (double t : {2.5, 1.01, 4.0333, 4.033, 0.9, 3.999, 1.0, 5.99}) {
        ASSERT_TRUE(seekAndWait(t)) << t;
        const double at = std::round(t * 6000) / 6000;
        EXPECT_EQ(shownFrame(), int(std::floor(at * 30 + 1e-9))) << "at " << t;
        EXPECT_NEAR(player.currentTime(), t, 1e-3);
    }
}

TEST_F(PlayerTest, AScrubShowsOnlyTheNewestTarget) {
    player.replaceCurrentItem(item());
    ASSERT_TRUE(seekAndWait(0.5));
    std::vector<std::optional<bool>> results(20);
    for (int i = 0; i < 20; ++i) player.seek(1 + i * 0.2, [&results, i](bool f) { results[i] = f; });
    ASSERT_TRUE(main.runUntil([&] { return results.back().has_value(); }, 5s));
    main.runFor(50ms);
    EXPECT_TRUE(*results.back());
    int overtaken = 0;
    for (int i = 0; i + 1 < 20; ++i) {
        ASSERT_TRUE(results[i].has_value()) << "every seek completes, seek " << i;
        if (!*results[i]) ++overtaken;
    }
    EXPECT_GT(overtaken, 10) << "seeks overtaken by newer ones are dropped";
    EXPECT_EQ(shownFrame(), int(std::floor((1 + 19 * 0.2) * 30 + 1e-6)));
}

TEST_F(PlayerTest, PeriodicTimesRiseWhilePlayingAndStopWhenPaused) {
    player.replaceCurrentItem(item());
    ASSERT_TRUE(seekAndWait(1));
    std::vector<double> times;
    player.addPeriodicTimeObserver(1.0 / 30, [&](double t) { times.push_back(t); });
    main.runFor(150ms);
    EXPECT_TRUE(times.empty()) << "nothing while paused";
    player.play();
    EXPECT_EQ(player.rate(), 1);
    main.runFor(700ms);
    player.pause();
    main.runFor(100ms);
    const std::size_t atPause = times.size();
    ASSERT_GT(atPause, 10u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GT(times[i], times[i - 1]) << i;
    EXPECT_NEAR(times.back() - times.front(), 0.7, 0.15);
    const int frameAtPause = shownFrame();
    EXPECT_NEAR(frameAtPause, times.back() * 30, 2);
    main.runFor(300ms);
    EXPECT_EQ(times.size(), atPause) << "no times once paused";
    EXPECT_EQ(shownFrame(), frameAtPause);
    EXPECT_NEAR(player.currentTime(), times.back(), 0.04);
}

TEST_F(PlayerTest, TheEndIsReportedOnceAndPauses) {
    const PlayerItemID id = player.replaceCurrentItem(item());
    std::vector<PlayerItemID> ends;
    player.addEndObserver([&](PlayerItemID i) { ends.push_back(i); });
    ASSERT_TRUE(seekAndWait(5.6));
    player.play();
    ASSERT_TRUE(main.runUntil([&] { return !ends.empty(); }, 3s));
    main.runFor(300ms);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], id);
    EXPECT_EQ(player.rate(), 0);
    EXPECT_EQ(shownFrame(), 179) << "the last frame stays on screen";
    EXPECT_GE(player.stats().shown, 10);
}

TEST_F(PlayerTest, ARestyleShowsOnTheNextFrame) {
    player.replaceCurrentItem(item());
    ASSERT_TRUE(seekAndWait(2));
    ASSERT_EQ(shownFrame(), 60);
    // Paused: the frame on screen is drawn again with the new look.
    player.setVideoComposition(test::copyComposition(6, 0xFF00FF00u));
    ASSERT_TRUE(main.runUntil([&] { return player.currentFrame()->at(5, 5) == 0xFF00FF00u; }, 2s));
    // Playing: the frames that follow a restyle carry it.
    player.setVideoComposition(test::copyComposition(6));
    ASSERT_TRUE(main.runUntil([&] { return shownFrame() == 60; }, 2s));
    player.play();
    main.runFor(200ms);
    player.setVideoComposition(test::copyComposition(6, 0xFFFF0000u));
    ASSERT_TRUE(main.runUntil([&] { return player.currentFrame()->at(5, 5) == 0xFFFF0000u; }, 1s));
    player.pause();
}

TEST_F(PlayerTest, ADestroyedPlayerKeepsNothingAliveThroughCallbacksStillQueued) {
    // An executor that owns its queue (as this one does) while the player's callbacks wait in it:
    // the player must still be gone with everything it holds, the executor included, and the
    // queued callbacks then do nothing.
    test::TestMainThread queue;
    std::optional<bool> finished;
    {
        Player gone(queue.executor());
        gone.replaceCurrentItem(item());
        gone.seek(2, [&](bool f) { finished = f; });
        ASSERT_TRUE(queue.waitForPosted(10s));
        EXPECT_EQ(queue.executorsKept(), 1) << "the player keeps its executor while it lives";
    }
    EXPECT_EQ(queue.executorsKept(), 0) << "a queued callback kept the destroyed player's machinery";
    queue.drain();
    EXPECT_FALSE(finished.has_value()) << "no callback runs once the player is destroyed";
}

TEST_F(PlayerTest, ReplacingTheItemCancelsItsSeeksAndAnEmptyPlayerDoesNothing) {
    player.replaceCurrentItem(item());
    std::optional<bool> finished;
    player.seek(3, [&](bool f) { finished = f; });
    player.replaceCurrentItem(std::nullopt);
    ASSERT_TRUE(main.runUntil([&] { return finished.has_value(); }));
    EXPECT_FALSE(*finished);
    EXPECT_EQ(player.currentItem(), 0u);
    player.play();
    EXPECT_EQ(player.rate(), 0);
    EXPECT_EQ(player.currentTime(), 0);
    EXPECT_FALSE(seekAndWait(1));
}

// A sound device that takes its first sound late, as a sound server's sink that serves a new stream
// only at the end of its idle period does: until start() it takes a first fill and then nothing,
// and counts nothing as played; from then on it plays in real time (the host clock), keeping a
// tenth of a second queued. It notes the host time at which it plays the first loud sample.
class LateDevice final : public AudioOutput {
public:
    LateDevice() {
        ticker_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::function<void()> handler;
                {
                    std::lock_guard lock(m_);
                    if (startedAt_ >= 0) {
                        handler = onRoom_;
                        noteLoud();
                    }
                }
                if (handler) handler();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~LateDevice() override {
        ticker_.request_stop();
        ticker_.join();
    }

    void start() {
        std::lock_guard lock(m_);
        startedAt_ = now();
        flushedAt_ = startedAt_;
    }
    // Host time at which the first loud sample was played; negative while none has been.
    double firstLoudAt() {
        std::lock_guard lock(m_);
        noteLoud();
        return firstLoudAt_;
    }

    void setRoomHandler(std::function<void()> handler) override {
        std::lock_guard lock(m_);
        onRoom_ = std::move(handler);
    }
    std::size_t writableFrames() override {
        std::lock_guard lock(m_);
        const std::int64_t limit = startedAt_ < 0 ? kFirstFill : playedFrames() + kQueue;
        return std::size_t(std::max<std::int64_t>(0, limit - std::int64_t(samples_.size() / 2)));
    }
    std::size_t write(const std::int16_t* interleaved, std::size_t frames) override {
        const std::size_t n = std::min(frames, writableFrames());
        std::lock_guard lock(m_);
        samples_.insert(samples_.end(), interleaved, interleaved + n * 2);
        return n;
    }
    void setPaused(bool) override {}
    void flush() override {
        std::lock_guard lock(m_);
        noteLoud();
        samples_.clear();
        checked_ = 0;
        if (startedAt_ >= 0) flushedAt_ = now();
    }
    double playedSeconds() override {
        std::lock_guard lock(m_);
        return double(playedFrames()) / 48000;
    }
    bool healthy() override { return true; }

private:
    static constexpr std::int64_t kFirstFill = 3360;
    static constexpr std::int64_t kQueue = 4800;
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    std::int64_t playedFrames() const {
        if (startedAt_ < 0) return 0;
        return std::min<std::int64_t>(std::int64_t((now() - flushedAt_) * 48000), std::int64_t(samples_.size() / 2));
    }
    void noteLoud() {
        const std::int64_t played = playedFrames();
        for (; checked_ < played && firstLoudAt_ < 0; ++checked_) {
            if (std::abs(samples_[std::size_t(checked_) * 2]) > 3000) firstLoudAt_ = flushedAt_ + double(checked_) / 48000;
        }
    }

    std::mutex m_;
    std::function<void()> onRoom_;
    std::vector<std::int16_t> samples_;  // since the last flush
    std::int64_t checked_ = 0;
    double startedAt_ = -1;
    double flushedAt_ = -1;
    double firstLoudAt_ = -1;
    std::jthread ticker_;
};

TEST_F(PlayerTest, ASoundDeviceThatStartsLateHoldsNeitherThePictureNorItsSoundBack) {
    // Silence, then a tone from 2 s: the device must play its start when the clock passes 2 s.
    test::TempFolder sounds("cvl-player-late-sound");
    ASSERT_TRUE(test::makeToneFile(sounds / "tone.m4a", 1000, 1));
    auto tone = Asset::open(sounds / "tone.m4a");
    PlayerItem it = item();
    it.composition.addMutableTrack(MediaType::audio)
        ->insertTimeRange(TimeRange::fromStartEnd(sec(0), sec(0.5)), tone, tone->tracks(MediaType::audio)[0], sec(2));

    LateDevice* device = nullptr;
    Player late(main.executor(), [&]() -> std::unique_ptr<AudioOutput> {
        auto made = std::make_unique<LateDevice>();
        device = made.get();
        return made;
    });
    late.replaceCurrentItem(std::move(it));
    std::optional<bool> sought;
    late.seek(0, [&](bool f) { sought = f; });
    ASSERT_TRUE(main.runUntil([&] { return sought.has_value(); }, 5s));
    late.play();
    // The picture runs while the device has not started.
    ASSERT_TRUE(main.runUntil([&] { return late.currentTime() > 0.6; }, 5s)) << "the clock waited for the device";
    EXPECT_GT(late.stats().shown, 5);
    ASSERT_NE(device, nullptr);
    device->start();
    double passed2 = -1;
    ASSERT_TRUE(main.runUntil(
        [&] {
            if (passed2 < 0 && late.currentTime() >= 2.0)
                passed2 = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            return late.currentTime() > 2.4;
        },
        5s));
    late.pause();
    const double heard = device->firstLoudAt();
    ASSERT_GT(heard, 0) << "the tone was played";
    EXPECT_NEAR(heard, passed2, 0.06) << "the sound is out of step with the picture by " << heard - passed2 << " s";
}

TEST_F(PlayerTest, AStartThatKeepsThePictureStandingCountsItsFramesLate) {
    auto delay = std::make_shared<test::CompositorDelay>();
    delay->slowFor = 300ms;
    PlayerItem it = item();
    it.videoComposition = test::copyComposition(6, std::nullopt, delay);
    player.replaceCurrentItem(std::move(it));
    ASSERT_TRUE(seekAndWait(1));
    // Playing draws the frame on screen again first: that takes 300 ms, in which nine frames of
    // 1/30 s were due.
    delay->slowRequests = 1;
    player.play();
    ASSERT_TRUE(main.runUntil([&] { return player.stats().shown > 5; }, 5s));
    player.pause();
    EXPECT_GE(player.stats().late, 9);
}

}  // namespace
}  // namespace cvl
