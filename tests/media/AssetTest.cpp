/*
 * Makes small movies with the ffmpeg command line, opens them with Asset and checks the tracks,
 * sizes, rates and time ranges it reports. A fixture gives each test its own temporary folder and
 * a helper that runs ffmpeg into it. Where a test needs a value that ffmpeg is not asked to write,
 * such as a rotation matrix or a zero frame duration, it reads the finished file into memory,
 * patches bytes inside a QuickTime box and writes it back. That must happen before Asset::open,
 * and the patches keep the file length, so offsets stored elsewhere in the movie stay valid.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "MediaTestSupport.h"
#include "media/Asset.h"
#include "base/MediaError.h"

namespace cvl {
namespace {

using test::ffmpeg;
using test::q;
using test::TempFolder;

// A file that cannot be opened yields an empty vector, so the tag searches below then find nothing
// and their ASSERT fails.
std::vector<char> readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
// are out before the next Asset::open.
void writeAll(const std::filesystem::path& p, const std::vector<char>& bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// QuickTime stores integers big-endian. Going through unsigned keeps the two's complement bits of
// negatives: -1.0 in 16.16 is -65536, written as FF FF 00 00.
void putBE32(char* at, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    at[0] = char(u >> 24), at[1] = char(u >> 16), at[2] = char(u >> 8), at[3] = char(u);
}

// Puts the affine matrix (a, b, c, d, tx, ty) into the first track header of a QuickTime file,
// exactly as a camera or editor would have stored it.
void setTrackMatrix(const std::filesystem::path& file, const AffineTransform& m) {
    auto bytes = readAll(file);
    const char tag[] = "tkhd";
    auto it = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
    // ASSERT returns from this helper only, which has to be void for that; the calling test goes
    // on.
    ASSERT_NE(it, bytes.end());
    char* box = &*it;  // points at the type; version follows
    const int version = box[4];
    // Skips the type (4), version and flags (4), the times, track ID and duration (20, or 32 with
    // the 64-bit fields of version 1), 8 reserved bytes, then layer, group, volume and padding
    // (8): 44 bytes from the type, or 56.
    char* matrix = box + 4 + 4 + (version == 1 ? 32 : 20) + 8 + 8;
    // 16.16 fixed point rounds: 0.005 becomes 328 / 65536, about 0.005005, hence the 1e-4
    // tolerance when the matrix is compared.
    const auto fixed = [](double v) { return static_cast<std::int32_t>(std::lround(v * 65536)); };
    // Stored row by row; the third column is 2.30 fixed point, so its last entry, 1 << 30, means
    // 1.0.
    const std::int32_t values[9] = {fixed(m.a), fixed(m.b),  0,           fixed(m.c), fixed(m.d),
                                    0,          fixed(m.tx), fixed(m.ty), 1 << 30};
    for (int i = 0; i < 9; ++i) putBE32(matrix + 4 * i, values[i]);
    writeAll(file, bytes);
}

class AssetTest : public ::testing::Test {
protected:
    TempFolder dir;

    std::filesystem::path make(const std::string& name, const std::string& args) {
        const auto file = dir / name;
        // EXPECT rather than ASSERT, because a function returning a value cannot use ASSERT; the
        // path comes back even when ffmpeg fails.
        EXPECT_TRUE(ffmpeg(args + " " + q(file))) << args;
        return file;
    }
};

TEST_F(AssetTest, TracksSizesRatesAndRangesOfAMovieWithSound) {
    // The order of the -map options fixes the track order, and -ac:a:1 makes just the second sound
    // stereo.
    const auto file = make("clip.mov",
                           "-f lavfi -i testsrc=size=96x54:rate=25 -f lavfi -i sine=f=300:sample_rate=44100 "
                           "-f lavfi -i sine=f=500:sample_rate=48000 -map 0 -map 1 -map 2 -t 2 "
                           "-c:v libx264 -c:a aac -ac:a:1 2");
    const auto asset = Asset::open(file);
    ASSERT_EQ(asset->tracks().size(), 3u);
    const auto& v = asset->tracks()[0];
    EXPECT_EQ(v.trackID, 1);
    EXPECT_EQ(v.mediaType, MediaType::video);
    EXPECT_EQ(v.naturalSize, (Size{96, 54}));
    EXPECT_EQ(v.preferredTransform, AffineTransform::identity());
    EXPECT_FLOAT_EQ(v.nominalFrameRate, 25.0f);
    EXPECT_EQ(v.timeRange, TimeRange(MediaTime::zero(), MediaTime(2, 1))) << v.timeRange.description();
    const auto sounds = asset->tracks(MediaType::audio);
    ASSERT_EQ(sounds.size(), 2u);
    EXPECT_EQ(sounds[0].trackID, 2);
    EXPECT_EQ(sounds[0].sampleRate, 44100);
    EXPECT_EQ(sounds[1].sampleRate, 48000);
    EXPECT_EQ(sounds[1].channelCount, 2);
    // Looked up by track ID, not index: ID 3 is tracks()[2].
    EXPECT_EQ(asset->track(3)->sampleRate, 48000);
    EXPECT_FALSE(asset->track(4).has_value());
    // Sound is coded in packets of 1024 samples, about 23 ms at 44.1 kHz, so it may not end
    // exactly with the picture.
    EXPECT_NEAR(asset->duration().seconds(), 2.0, 0.03);
    // Opening again gives the same identifiers.
    EXPECT_EQ(Asset::open(file)->tracks()[2].trackID, 3);
}

TEST_F(AssetTest, PreferredTransformIsTheStoredMatrix) {
    const auto file = make("rot.mov", "-f lavfi -i testsrc=size=64x36:rate=30 -t 0.2 -c:v libx264");
    // The translation moves the turned picture back to the origin: with the first matrix the
    // corner (64, 36) of the frame goes to (-36 + 36, 64) = (0, 64), filling 36 by 64.
    const AffineTransform cases[] = {
        {0, 1, -1, 0, 36, 0},     // portrait, a quarter turn clockwise
        {0, -1, 1, 0, 0, 64},     // a quarter turn the other way
        {-1, 0, 0, -1, 64, 36},   // upside down
        {0.005, 1, -1, 0, 0, 0},  // nearly a quarter turn; the caller decides what counts
        {1, 0, 0, 1, 0, 0},
    };
    for (const auto& m : cases) {
        // Overwrites all nine entries, so nothing of the previous case remains in the shared file.
        setTrackMatrix(file, m);
        const auto t = Asset::open(file)->tracks(MediaType::video).at(0).preferredTransform;
        EXPECT_NEAR(t.a, m.a, 1e-4);
        EXPECT_NEAR(t.b, m.b, 1e-4);
        EXPECT_NEAR(t.c, m.c, 1e-4);
        EXPECT_NEAR(t.d, m.d, 1e-4);
        EXPECT_NEAR(t.tx, m.tx, 1e-4);
        EXPECT_NEAR(t.ty, m.ty, 1e-4);
        EXPECT_EQ(Asset::open(file)->tracks()[0].naturalSize, (Size{64, 36})) << "the size stays as stored";
    }
}

TEST_F(AssetTest, MovieWithoutSoundAndSoundWithoutMovie) {
    const auto silent = make("silent.mp4", "-f lavfi -i testsrc=size=64x36:rate=30 -t 0.5 -c:v libx264");
    EXPECT_TRUE(Asset::open(silent)->tracks(MediaType::audio).empty());
    EXPECT_EQ(Asset::open(silent)->tracks(MediaType::video).size(), 1u);

    const auto sound = make("sound.m4a", "-f lavfi -i sine=f=440:sample_rate=48000 -t 0.5 -c:a aac");
    const auto asset = Asset::open(sound);
    EXPECT_TRUE(asset->tracks(MediaType::video).empty());
    EXPECT_EQ(asset->tracks(MediaType::audio).size(), 1u);
    EXPECT_NEAR(asset->duration().seconds(), 0.5, 0.03);
}

TEST_F(AssetTest, UnknownDurationIsInvalidAndUnknownRateIsZero) {
    // A bare H.264 stream has no container to say how long it is.
    const auto bare = make("bare.h264", "-f lavfi -i testsrc=size=64x36:rate=30 -t 2 -c:v libx264 -f h264");
    const auto a = Asset::open(bare);
    EXPECT_FALSE(a->duration().isValid());
    // NaN equals nothing, itself included, so it needs isnan instead of a comparison.
    EXPECT_TRUE(std::isnan(a->duration().seconds()));
    EXPECT_FALSE(a->tracks()[0].timeRange.isValid());

    // One frame whose stored duration is zero: the file gives no frame rate.
    const auto one = make("one.mov", "-f lavfi -i testsrc=size=64x36:rate=30 -frames:v 1 -c:v libx264");
    auto bytes = readAll(one);
    const char tag[] = "stts";
    auto it = std::search(bytes.begin(), bytes.end(), tag, tag + 4);
    ASSERT_NE(it, bytes.end());
    // A single frame needs just one table entry, so clearing the first delta clears every duration
    // in the track.
    putBE32(&*it + 4 + 4 + 4 + 4, 0);  // version/flags, entry count, sample count, then the delta
    writeAll(one, bytes);
    EXPECT_EQ(Asset::open(one)->tracks()[0].nominalFrameRate, 0.0f);
}

TEST_F(AssetTest, TransportStreamTimesCountFromItsFirstTimestamp) {
    const auto ts = make("clip.ts", "-f lavfi -i testsrc=size=64x36:rate=30 -t 1 -c:v libx264");
    const auto a = Asset::open(ts);
    // The transport stream's timestamps begin above zero; timeOrigin keeps that offset while the
    // track ranges are counted from it.
    EXPECT_GT(a->timeOrigin(), MediaTime::zero());
    EXPECT_EQ(a->tracks()[0].timeRange.start, MediaTime::zero());
    EXPECT_NEAR(a->duration().seconds(), 1.0, 1e-6);
}

TEST_F(AssetTest, UnreadableFilesGiveSentencesNamingTheFile) {
    std::ofstream(dir / "notes.mov") << "this is not a movie";
    std::filesystem::create_directory(dir / "folder.mov");
    struct Case {
        std::filesystem::path path;
        const char* words;
    } cases[] = {
        {dir / "missing.mov", "does not exist"},
        {dir / "notes.mov", "not a movie"},
        {dir / "folder.mov", "folder"},
    };
    for (const auto& c : cases) {
        try {
            Asset::open(c.path);
            // Reached only when nothing was thrown. It does not end the test, so the remaining
            // cases still run.
            ADD_FAILURE() << c.path << " opened";
        } catch (const MediaError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.path.filename().string()), std::string::npos) << text;
            EXPECT_NE(text.find(c.words), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace cvl
