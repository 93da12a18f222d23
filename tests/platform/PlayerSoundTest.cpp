// The preview player's sound through PulseAudio: the monitor of the test server's null sink is
// recorded while a composition plays two short tones, from 3 s and from 4 s (the first seconds let
// the sink settle). The monitor shows what the
// sink renders, which a null sink does ahead of its (reported) playing time by a latency that
// changes while it settles, so the test holds the sound to the clock where that cancels: the
// second tone must start on the monitor as long after the first as the player's clock takes from
// 3 s to 4 s, within 40 ms, and that must be the timeline's 1 s.
// An onset is the first loud sample after at least half a second of quiet ones, followed sample by
// sample across the monitor's chunks (whatever their size); the tones last a quarter of a second,
// so the quiet between them is three times that and no onset can be taken for another.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "media/Asset.h"
#include "media/Player.h"
#include "platform/HostClock.h"
#include "platform/Sound.h"
#include "platform/SoundOutput.h"
#include "support/FrameNumberMedia.h"
#include "support/PlayerSupport.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

MediaTime sec(double s) { return MediaTime::fromSeconds(s, 6000); }

TEST(PlayerSound, TonesAreHeardAsFarApartAsTheClockAndTheTimelineSay) {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no test sound server";
    test::TempFolder folder("cvl-player-sound");
    test::NumberedMovie movie;
    movie.seconds = 5;
    ASSERT_TRUE(test::makeNumberedMovie(folder / "screen.mp4", movie));
    ASSERT_TRUE(test::makeToneFile(folder / "tone.m4a", 1000, 1.5));
    auto screen = Asset::open(folder / "screen.mp4");
    auto tone = Asset::open(folder / "tone.m4a");

    PlayerItem item;
    item.composition.addMutableTrack(MediaType::video)
        ->insertTimeRange(TimeRange::fromStartEnd(sec(0), sec(5)), screen, screen->tracks(MediaType::video)[0], sec(0));
    // Silence until 3 s, the tone for a quarter of a second, silence, the tone again from 4 s (gaps
    // in the track mix as silence).
    CompositionTrack* sound = item.composition.addMutableTrack(MediaType::audio);
    sound->insertTimeRange(TimeRange::fromStartEnd(sec(0), sec(0.25)), tone, tone->tracks(MediaType::audio)[0], sec(3));
    sound->insertTimeRange(TimeRange::fromStartEnd(sec(0), sec(0.25)), tone, tone->tracks(MediaType::audio)[0], sec(4));
    item.videoComposition = test::copyComposition(5);

    constexpr double kQuietBefore = 0.5;
    std::mutex mutex;
    std::vector<double> onsets;  // host clock
    double lastLoud = -1;        // host time of the latest loud sample
    SoundCapture capture(
        SoundSource::systemSound, 48000, 2,
        [&](const SampleBuffer& chunk) {
            const auto bytes = chunk.audioBytes();
            const auto* samples = reinterpret_cast<const float*>(bytes.data());
            const std::int64_t frames = chunk.frameCount();
            const double start = chunk.presentationTime().seconds();
            std::lock_guard lock(mutex);
            for (std::int64_t i = 0; i < frames; ++i) {
                if (std::fabs(samples[i * 2]) <= 0.05f) continue;
                const double at = start + double(i) / 48000;
                if (lastLoud < 0 || at - lastLoud >= kQuietBefore) onsets.push_back(at);
                lastLoud = at;
            }
        },
        {});
    capture.start();

    test::TestMainThread main;
    Player player(main.executor(), []() -> std::unique_ptr<AudioOutput> { return SoundOutput::open(); });
    player.replaceCurrentItem(std::move(item));
    std::optional<bool> sought;
    player.seek(0, [&](bool f) { sought = f; });
    ASSERT_TRUE(main.runUntil([&] { return sought.has_value(); }));
    main.runFor(300ms);  // the monitor settles

    // Pairs of (host time, player time) while playing, to find when the clock passes 1 s.
    std::vector<std::pair<double, double>> clock;
    player.play();
    main.runUntil(
        [&] {
            const double host = hostclock::now();
            const double t = player.currentTime();
            clock.emplace_back(host, t);
            return t > 4.3;
        },
        8s);
    player.pause();
    main.runFor(200ms);
    capture.stop();

    // Host time at which the clock passed `t`.
    auto clockAt = [&](double t) {
        for (std::size_t i = 1; i < clock.size(); ++i) {
            if (clock[i - 1].second < t && clock[i].second >= t) {
                const double f = (t - clock[i - 1].second) / (clock[i].second - clock[i - 1].second);
                return clock[i - 1].first + f * (clock[i].first - clock[i - 1].first);
            }
        }
        return -1.0;
    };
    const double c1 = clockAt(3.0);
    const double c2 = clockAt(4.0);
    ASSERT_GT(c1, 0) << "the clock passed 3 s";
    ASSERT_GT(c2, 0) << "the clock passed 4 s";
    std::lock_guard lock(mutex);
    ASSERT_EQ(onsets.size(), 2u) << "the sink heard each tone start once, and nothing else";
    const double o1 = onsets[0];
    const double o2 = onsets[1];
    EXPECT_NEAR(o2 - o1, 1.0, 0.040) << "the sink heard the tones " << (o2 - o1) << " s apart";
    EXPECT_NEAR(o2 - o1, c2 - c1, 0.040) << "the clock took " << (c2 - c1) << " s";
    EXPECT_EQ(player.stats().late, 0);
}

}  // namespace
}  // namespace cvl
