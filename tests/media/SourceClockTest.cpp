// The readers' source decoders count time on the same clock as the asset: a transport stream's
// origin is the earliest start of all its streams, so a track that starts after another keeps
// its delay when it is decoded on its own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/Asset.h"
#include "media/composition/SourceDecoders.h"

namespace cvl {
namespace {

class SourceClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/cvl-source-clock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Two seconds of test picture and 1 kHz tone in MPEG-TS, the named stream shifted half a
    // second later than the other.
    std::filesystem::path makeStream(const std::string& name, bool audioLate) {
        const auto file = dir_ / name;
        const std::string shift = audioLate ? "[1:a]asetpts=PTS+0.5/TB[a]\" -map 0:v -map \"[a]\""
                                            : "[0:v]setpts=PTS+0.5/TB[v]\" -map \"[v]\" -map 1:a";
        const std::string cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x36:rate=30:d=2 "
            "-f lavfi -i sine=f=1000:d=2 -filter_complex \"" + shift +
            " -c:v libx264 -preset ultrafast -c:a aac \"" + file.string() + "\"";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return file;
    }

    std::filesystem::path dir_;
};

TEST_F(SourceClockTest, TrackThatStartsLateKeepsItsDelayWhenDecoded) {
    for (const bool audioLate : {false, true}) {
        SCOPED_TRACE(audioLate ? "sound starts late" : "picture starts late");
        const auto file = makeStream(audioLate ? "late-sound.ts" : "late-picture.ts", audioLate);
        const auto asset = Asset::open(file);
        const AssetTrack video = asset->tracks(MediaType::video).at(0);
        const AssetTrack audio = asset->tracks(MediaType::audio).at(0);
        const double late = (audioLate ? audio : video).timeRange.start.seconds();
        ASSERT_GT(late, 0.3) << "the fixture needs one stream to start after the other";

        detail::VideoSourceDecoder pictures(file.string(), video.streamIndex);
        ASSERT_TRUE(pictures.frameAt(video.timeRange.start.seconds() + 0.001));
        EXPECT_NEAR(pictures.lastFrameTime(), video.timeRange.start.seconds(), 1e-3);

        // The first audible sample lies where the asset says the sound starts (AAC's own ramp-in
        // takes a few milliseconds).
        detail::AudioSourceReader sound(file.string(), audio.streamIndex);
        sound.seek(0);
        std::vector<float> pcm(std::size_t(2 * detail::AudioSourceReader::kRate) * 2);
        const std::size_t frames = sound.read(pcm.data(), pcm.size() / 2);
        std::size_t first = 0;
        while (first < frames && std::fabs(pcm[first * 2]) < 1e-3f) ++first;
        ASSERT_LT(first, frames) << "no sound decoded";
        EXPECT_NEAR(double(first) / detail::AudioSourceReader::kRate, audio.timeRange.start.seconds(), 0.03);
    }
}

}  // namespace
}  // namespace cvl
