// The readers' source decoders on MPEG-TS, whose clock starts at an arbitrary origin and whose
// demuxer seeks by byte position.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "media/Asset.h"
#include "media/composition/SourceDecoders.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

class TransportStreamSourceTest : public ::testing::Test {
protected:
    // Two seconds of test picture and 1 kHz tone in MPEG-TS, the named stream shifted half a
    // second later than the other.
    std::filesystem::path makeStream(const std::string& name, bool audioLate) {
        const auto file = dir_ / name;
        const std::string shift = audioLate ? "[1:a]asetpts=PTS+0.5/TB[a]\" -map 0:v -map \"[a]\""
                                            : "[0:v]setpts=PTS+0.5/TB[v]\" -map \"[v]\" -map 1:a";
        const std::string cmd =
            "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x36:rate=30:d=2 "
            "-f lavfi -i sine=f=1000:d=2 -filter_complex \"" +
            shift + " -c:v libx264 -preset ultrafast -c:a aac \"" + file.string() + "\"";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return file;
    }

    test::TempFolder folder_{"cvl-ts-source"};
    const std::filesystem::path dir_ = folder_.path();
};

// The decoders count time on the asset's clock: the origin is the earliest start of all the
// streams, so a track that starts after another keeps its delay when it is decoded on its own.
TEST_F(TransportStreamSourceTest, TrackThatStartsLateKeepsItsDelayWhenDecoded) {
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

// A seek shows the latest frame at or before the asked time, and the last frame past the end,
// although the demuxer may land after the key frame it needs (key frames every 2 s here).
TEST_F(TransportStreamSourceTest, SeekShowsTheFrameAtOrBeforeTheTime) {
    const auto file = dir_ / "gop.ts";
    const std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
        "testsrc=size=64x36:rate=30:d=8 -c:v libx264 -preset ultrafast -g 60 \"" +
        file.string() + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto asset = Asset::open(file);
    const int stream = asset->tracks(MediaType::video).at(0).streamIndex;
    const double last = 239.0 / 30;
    struct Case {
        double from;  // a time shown first (negative: none), so the seek jumps from there
        double to;
        double expected;
    } cases[] = {
        {-1, 4.0 + 0.5 / 30, 4.0}, {-1, 5.0, 5.0},    {-1, 7.99, last},
        {-1, 20.0, last},          {1.0, 20.0, last}, {7.0, 3.2, 3.2},
    };
    for (const auto& c : cases) {
        detail::VideoSourceDecoder decoder(file.string(), stream);
        if (c.from >= 0) {
            ASSERT_TRUE(decoder.frameAt(c.from));
        }
        EXPECT_TRUE(decoder.frameAt(c.to)) << "from " << c.from << " to " << c.to;
        EXPECT_NEAR(decoder.lastFrameTime(), c.expected, 1e-3) << "from " << c.from << " to " << c.to;
    }
}

}  // namespace
}  // namespace cvl
