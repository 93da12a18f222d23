// The GIF writer, read back with giflib as a viewer composes it, and once with FFmpeg.

#include "media/GifWriter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/MediaError.h"
#include "support/FrameNumberMedia.h"
#include "support/GifReadBack.h"
#include "support/TempFolder.h"

namespace cvl {
namespace {

namespace fs = std::filesystem;
using test::readGif;

// Opaque premultiplied BGRA from 0xRRGGBB.
constexpr std::uint32_t opaque(std::uint32_t rgb) { return 0xFF000000u | rgb; }

std::shared_ptr<PixelBuffer> filled(int w, int h, std::uint32_t rgb) {
    auto b = PixelBuffer::make(w, h);
    b->fill(opaque(rgb));
    return b;
}

void paint(PixelBuffer& b, int x0, int y0, int w, int h, std::uint32_t rgb) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) b.pixels(y)[x] = opaque(rgb);
}

// Four flat quarters: red, green, blue, white.
std::shared_ptr<PixelBuffer> quarters(int w, int h) {
    auto b = filled(w, h, 0xFFFFFF);
    paint(*b, 0, 0, w / 2, h / 2, 0xFF0000);
    paint(*b, w / 2, 0, w - w / 2, h / 2, 0x00FF00);
    paint(*b, 0, h / 2, w / 2, h - h / 2, 0x0000FF);
    return b;
}

std::uint32_t rgbAt(const PixelBuffer& b, int x, int y) { return b.at(x, y) & 0xFFFFFFu; }

TEST(GifDelayClock, RoundsEachFrameEndSoTheTotalStaysRight) {
    struct Case {
        double fps;
        int frames;
        std::vector<int> firstDelays;
        int total;  // hundredths for all frames
    };
    const Case cases[] = {
        {10, 50, {10, 10, 10}, 500},     {15, 15, {7, 6, 7, 7, 6, 7}, 100}, {15, 900, {7, 6, 7}, 6000},
        {30, 30, {3, 4, 3}, 100},        {1, 3, {100, 100, 100}, 300},      {24, 24, {4, 4}, 100},
        {60, 6, {2, 2, 2, 2, 2, 2}, 12},  // never under 2: viewers would slow such frames down
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        GifDelayClock clock;
        std::vector<int> delays;
        for (int i = 0; i < c.frames; ++i) delays.push_back(clock.next(1.0 / c.fps));
        EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + c.firstDelays.size()), c.firstDelays);
        EXPECT_EQ(std::accumulate(delays.begin(), delays.end(), 0), c.total);
    }
    GifDelayClock odd;
    EXPECT_EQ(odd.next(0), GifDelayClock::kShortest);
    EXPECT_EQ(odd.next(-1), GifDelayClock::kShortest);
    EXPECT_EQ(odd.next(std::nan("")), GifDelayClock::kShortest);
    EXPECT_EQ(odd.next(1e9), 65535);
}

class GifWriterTest : public ::testing::Test {
protected:
    test::TempFolder folder_;
    fs::path file_ = folder_ / "out.gif";
};

TEST_F(GifWriterTest, WritesOnlyChangedRectanglesAndTheViewerSeesEveryFrame) {
    constexpr int W = 64, H = 48;
    std::vector<std::shared_ptr<PixelBuffer>> frames;
    frames.push_back(quarters(W, H));
    auto moved = quarters(W, H);
    paint(*moved, 10, 5, 6, 4, 0x202020);  // a small square appears inside the red quarter
    frames.push_back(moved);
    frames.push_back(moved->clone());  // nothing changes
    auto back = quarters(W, H);
    paint(*back, 40, 30, 3, 3, 0xFFFF00);  // square gone, another one elsewhere
    frames.push_back(back);

    {
        GifWriter writer(file_);
        for (const auto& f : frames) ASSERT_TRUE(writer.addFrame(*f, 0.1));
        EXPECT_EQ(writer.frameCount(), 4u);
        writer.finish();
    }
    const test::GifBack gif = readGif(file_);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, W);
    EXPECT_EQ(gif.height, H);
    EXPECT_EQ(gif.loopCount, 0);
    ASSERT_EQ(gif.frames.size(), 4u);

    struct Rect {
        int left, top, width, height;
    };
    const Rect rects[] = {{0, 0, W, H}, {10, 5, 6, 4}, {0, 0, 1, 1}, {10, 5, 33, 28}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& f = gif.frames[i];
        EXPECT_EQ(f.delay, 10);
        EXPECT_EQ(f.disposal, DISPOSE_DO_NOT);
        EXPECT_EQ(f.left, rects[i].left);
        EXPECT_EQ(f.top, rects[i].top);
        EXPECT_EQ(f.width, rects[i].width);
        EXPECT_EQ(f.height, rects[i].height);
        // Flat colours survive the palette exactly; every pixel shows the frame as added.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) ASSERT_EQ(gif.at(i, x, y), rgbAt(*frames[i], x, y)) << x << "," << y;
    }
    EXPECT_EQ(gif.frames[0].transparent, NO_TRANSPARENT_COLOR);
    EXPECT_NE(gif.frames[3].transparent, NO_TRANSPARENT_COLOR);
}

TEST_F(GifWriterTest, SmallDifferencesCountAsUnchangedButNeverAddUp) {
    constexpr int W = 32, H = 16;
    GifWriter writer(file_, GifWriterSettings{.changeTolerance = 2});
    ASSERT_TRUE(writer.addFrame(*filled(W, H, 0x808080), 0.1));
    // Noise of 2 in every pixel: nothing to write.
    ASSERT_TRUE(writer.addFrame(*filled(W, H, 0x828282), 0.1));
    // A slow fade, 1 a frame: drawn again once it is 3 away from what is shown, not from the
    // previous frame.
    ASSERT_TRUE(writer.addFrame(*filled(W, H, 0x838383), 0.1));
    writer.finish();
    const test::GifBack gif = readGif(file_);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 3u);
    EXPECT_EQ(gif.frames[1].width * gif.frames[1].height, 1);
    EXPECT_EQ(gif.at(1, 5, 5), 0x808080u);
    EXPECT_EQ(gif.frames[2].width, W);
    EXPECT_EQ(gif.at(2, 5, 5), 0x838383u);
}

// Among detail a change may be larger before it is written again, but no more than the edge
// tolerance, on flat areas no more than the plain one; a single changed pixel is written exactly.
TEST_F(GifWriterTest, LargerDifferencesPassAsUnchangedOnlyAmongDetail) {
    constexpr int W = 32, H = 16;
    // Left half flat grey; right half one-pixel stripes of 0x40 and 0xC0 (a contrast of 128).
    const auto picture = [&](int drift) {
        auto b = filled(W, H, 0x010101u * std::uint32_t(0x80 + drift));
        for (int x = W / 2; x < W; x += 2) paint(*b, x, 0, 1, H, 0x010101u * std::uint32_t(0x40 + drift));
        for (int x = W / 2 + 1; x < W; x += 2) paint(*b, x, 0, 1, H, 0x010101u * std::uint32_t(0xC0 + drift));
        return b;
    };
    const GifWriterSettings settings{.changeTolerance = 4, .edgeChangeTolerance = 16};
    GifWriter writer(file_, settings);
    // Every pixel drifts by 1 a frame, for 40 frames.
    std::vector<std::shared_ptr<PixelBuffer>> frames;
    for (int drift = 0; drift < 40; ++drift) {
        frames.push_back(picture(drift));
        ASSERT_TRUE(writer.addFrame(*frames.back(), 0.1));
    }
    // Then one pixel of the flat half changes by one more than the flat tolerance.
    frames.push_back(frames.back()->clone());
    paint(*frames.back(), 3, 7, 1, 1, 0x010101u * std::uint32_t(0x80 + 39 + 5));
    ASSERT_TRUE(writer.addFrame(*frames.back(), 0.1));
    writer.finish();

    const test::GifBack gif = readGif(file_);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), frames.size());
    int keptStripes = 0, stripesRedrawn = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const int want = int(rgbAt(*frames[i], x, y) & 0xFF), got = int(gif.at(i, x, y) & 0xFF);
                ASSERT_EQ(gif.at(i, x, y), 0x010101u * std::uint32_t(got)) << x << "," << y;
                // The flat column next to the stripes sees their contrast.
                const bool flat = x < W / 2 - 1;
                ASSERT_LE(std::abs(want - got), flat ? settings.changeTolerance : settings.edgeChangeTolerance)
                    << x << "," << y;
            }
        if (i > 0) {
            const bool stripesSame = gif.at(i, W - 1, 0) == gif.at(i - 1, W - 1, 0);
            keptStripes += stripesSame;
            stripesRedrawn += !stripesSame;
        }
    }
    // The stripes were drawn again only now and then (every 17th frame), the flat half every 5th.
    EXPECT_GE(stripesRedrawn, 2);
    EXPECT_LE(stripesRedrawn, 3);
    EXPECT_GT(keptStripes, 30);
    // The last frame: only the one pixel, exactly.
    const auto& last = gif.frames.back();
    EXPECT_EQ(last.left, 3);
    EXPECT_EQ(last.top, 7);
    EXPECT_EQ(last.width * last.height, 1);
    EXPECT_EQ(gif.at(frames.size() - 1, 3, 7), rgbAt(*frames.back(), 3, 7));
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            if (x == 3 && y == 7) continue;
            ASSERT_EQ(gif.at(frames.size() - 1, x, y), gif.at(frames.size() - 2, x, y));
        }
    }
}

TEST_F(GifWriterTest, ManyColoursStayClose) {
    constexpr int W = 160, H = 90;
    auto frame = PixelBuffer::make(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            frame->pixels(y)[x] = opaque((static_cast<std::uint32_t>(x * 255 / W) << 16) |
                                         (static_cast<std::uint32_t>(y * 255 / H) << 8) | ((x + y) & 0xFF));
    GifWriter writer(file_);
    ASSERT_TRUE(writer.addFrame(*frame, 0.1));
    writer.finish();
    const test::GifBack gif = readGif(file_);
    ASSERT_TRUE(gif.ok) << gif.error;
    double error = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const std::uint32_t want = rgbAt(*frame, x, y), got = gif.at(0, x, y);
            for (int shift : {0, 8, 16}) error += std::abs(int((want >> shift) & 0xFF) - int((got >> shift) & 0xFF));
        }
    EXPECT_LT(error / (W * H * 3), 8.0);
}

// Lossy compression moves pixels only among detail, never further than allowed, and pays off there.
TEST_F(GifWriterTest, LossyCompressionLeavesSmoothAreasAlone) {
    constexpr int W = 256, H = 96;
    auto frame = PixelBuffer::make(W, H);
    std::uint32_t seed = 3;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            if (x < W / 2) {  // a smooth ramp
                const std::uint32_t v = static_cast<std::uint32_t>(x * 2);
                frame->pixels(y)[x] = opaque((v << 16) | (v << 8) | 0x40);
            } else {  // grey detail, as anti-aliased text has
                seed = seed * 1103515245u + 12345u;
                const std::uint32_t v = (seed >> 16) % 3 == 0 ? 0x30 + ((seed >> 8) % 96) : 0xF0;
                frame->pixels(y)[x] = opaque((v << 16) | (v << 8) | v);
            }
        }
    const auto write = [&](const fs::path& file, int lossy) {
        GifWriter writer(file, GifWriterSettings{.dithering = 0, .lossy = lossy});
        EXPECT_TRUE(writer.addFrame(*frame, 0.1));
        writer.finish();
        return readGif(file);
    };
    const test::GifBack exact = write(folder_ / "exact.gif", 0);
    const test::GifBack lossy = write(file_, 8);
    ASSERT_TRUE(exact.ok && lossy.ok) << exact.error << lossy.error;
    EXPECT_LT(fs::file_size(file_), fs::file_size(folder_ / "exact.gif") * 9 / 10);
    int moved = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const std::uint32_t a = exact.at(0, x, y), b = lossy.at(0, x, y);
            // The ramp's neighbours differ by 2: too little contrast to allow any move (the
            // pixels next to the detail see its contrast).
            if (x < W / 2 - 1) {
                ASSERT_EQ(a, b) << x << "," << y;
            }
            for (int shift : {0, 8, 16}) ASSERT_LE(std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)), 8);
            moved += a != b;
        }
    EXPECT_GT(moved, 0);
}

// A pixel that the next frame writes again is on screen for one frame only and may move further
// (up to the brief bound); a pixel that stays keeps the plain bound, and so does the last frame.
TEST_F(GifWriterTest, PixelsShownForOneFrameMayMoveFurtherThanThoseThatStay) {
    constexpr int W = 192, H = 64, lossy = 6, brief = 40;
    std::uint32_t seed = 11;
    // Grey detail, as anti-aliased text has, over the columns from x0 to x1.
    const auto detail = [&](PixelBuffer& b, int x0, int x1) {
        for (int y = 0; y < H; ++y)
            for (int x = x0; x < x1; ++x) {
                seed = seed * 1103515245u + 12345u;
                const std::uint32_t v = (seed >> 16) % 3 == 0 ? 0x30 + ((seed >> 8) % 96) : 0xF0;
                b.pixels(y)[x] = opaque((v << 16) | (v << 8) | v);
            }
    };
    // The right half changes once, then everything stays: the first frame's right half is brief.
    auto first = PixelBuffer::make(W, H);
    detail(*first, 0, W);
    auto second = first->clone();
    detail(*second, W / 2, W);
    const std::vector<const PixelBuffer*> frames = {first.get(), second.get(), second.get()};
    const auto write = [&](const fs::path& file, int plain, int briefLossy) {
        GifWriter writer(file, GifWriterSettings{.dithering = 0, .lossy = plain, .briefLossy = briefLossy});
        for (const PixelBuffer* f : frames) EXPECT_TRUE(writer.addFrame(*f, 0.1));
        writer.finish();
        return readGif(file);
    };
    const test::GifBack exact = write(folder_ / "exact.gif", 0, 0);
    const test::GifBack plain = write(folder_ / "plain.gif", lossy, lossy);
    const test::GifBack loose = write(file_, lossy, brief);
    ASSERT_TRUE(exact.ok && plain.ok && loose.ok) << exact.error << plain.error << loose.error;
    ASSERT_EQ(loose.frames.size(), 3u);
    EXPECT_LT(fs::file_size(file_), fs::file_size(folder_ / "plain.gif"));
    int furthestBrief = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const std::uint32_t a = exact.at(i, x, y), b = loose.at(i, x, y);
                int moved = 0;
                for (int shift : {0, 8, 16}) moved = std::max(moved, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
                const bool isBrief = i == 0 && x >= W / 2;
                ASSERT_LE(moved, isBrief ? brief : lossy) << "frame " << i << " at " << x << "," << y;
                if (isBrief) furthestBrief = std::max(furthestBrief, moved);
            }
    EXPECT_GT(furthestBrief, lossy);
}

// A frame's palette goes first to the pixels that stay on screen: with brief pixels weighing
// less, those that stay come out closer to the frame added.
TEST_F(GifWriterTest, ThePaletteFavoursPixelsThatStay) {
    constexpr int W = 256, H = 64;
    // Far more colours than a palette holds, in both halves; the next frame replaces the right.
    auto first = PixelBuffer::make(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const auto a = static_cast<std::uint32_t>((x % 128) * 2), b = static_cast<std::uint32_t>(y * 4);
            first->pixels(y)[x] = opaque(x < 128 ? (a << 16) | (b << 8) | 0x40 : (0x40u << 16) | (b << 8) | a);
        }
    auto second = first->clone();
    paint(*second, 128, 0, 128, H, 0x808080);
    const auto stayingError = [&](const fs::path& file, int weight) {
        GifWriter writer(file, GifWriterSettings{.dithering = 0, .lossy = 0, .briefLossy = 0, .briefWeight = weight});
        EXPECT_TRUE(writer.addFrame(*first, 0.1));
        EXPECT_TRUE(writer.addFrame(*second, 0.1));
        writer.finish();
        const test::GifBack gif = readGif(file);
        EXPECT_TRUE(gif.ok) << gif.error;
        double error = 0;
        for (int y = 0; y < H && gif.ok; ++y)
            for (int x = 0; x < 128; ++x) {
                const std::uint32_t want = rgbAt(*first, x, y), got = gif.at(0, x, y);
                for (int shift : {0, 8, 16}) error += std::abs(int((want >> shift) & 0xFF) - int((got >> shift) & 0xFF));
            }
        return error;
    };
    EXPECT_LT(stayingError(file_, 16), stayingError(folder_ / "even.gif", 255) * 0.9);
}

// A small change that the next frame changes again is not written: the earlier colour shows for
// that frame. Never twice running, so a slow fade does not lag; a change that stays, or a large
// one, is written at once; the last frame is written whole.
TEST_F(GifWriterTest, SmallChangesShownForOneFrameAreSkippedButNeverTwiceRunning) {
    constexpr int W = 32, H = 8, frameCount = 5;
    struct Case {
        const char* name;
        int x0;
        std::uint32_t added[frameCount];  // grey levels, frame by frame
        std::uint32_t shown[frameCount];
    };
    const Case cases[] = {
        {"slow fade", 0, {128, 138, 148, 158, 168}, {128, 128, 148, 148, 168}},
        {"change that stays", 12, {128, 138, 138, 138, 138}, {128, 138, 138, 138, 138}},
        {"large change", 24, {128, 200, 128, 128, 128}, {128, 200, 128, 128, 128}},
    };
    const auto grey = [](std::uint32_t v) { return (v << 16) | (v << 8) | v; };
    GifWriter writer(file_);
    for (int f = 0; f < frameCount; ++f) {
        // On a ground of their first grey: without edges around them, none of these changes
        // passes as unchanged among detail.
        auto frame = filled(W, H, grey(128));
        for (const Case& c : cases) paint(*frame, c.x0, 0, 8, H, grey(c.added[f]));
        ASSERT_TRUE(writer.addFrame(*frame, 0.1));
    }
    writer.finish();
    const test::GifBack gif = readGif(file_);
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), std::size_t(frameCount));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int f = 0; f < frameCount; ++f)
            for (int y = 0; y < H; ++y)
                for (int x = c.x0; x < c.x0 + 8; ++x)
                    ASSERT_EQ(gif.at(std::size_t(f), x, y), grey(c.shown[f])) << "frame " << f << " at " << x << "," << y;
    }
}

TEST_F(GifWriterTest, CapacityRefusesFurtherFrames) {
    GifWriter writer(file_, GifWriterSettings{.capacity = 2});
    auto a = filled(8, 8, 0x112233), b = filled(8, 8, 0x445566);
    EXPECT_TRUE(writer.addFrame(*a, 0.5));
    EXPECT_TRUE(writer.addFrame(*b, 0.5));
    EXPECT_FALSE(writer.addFrame(*a, 0.5));
    EXPECT_EQ(writer.frameCount(), 2u);
    writer.finish();
    const test::GifBack gif = readGif(file_);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.frames.size(), 2u);
    EXPECT_EQ(gif.totalDelay(), 100);
}

TEST_F(GifWriterTest, FramesOfAnotherSizeArePlacedAtTheTopLeft) {
    GifWriter writer(file_);
    ASSERT_TRUE(writer.addFrame(*filled(20, 10, 0x000000), 0.1));
    ASSERT_TRUE(writer.addFrame(*filled(10, 5, 0xFFFFFF), 0.1));   // smaller: the rest stays
    ASSERT_TRUE(writer.addFrame(*filled(40, 20, 0xFF0000), 0.1));  // larger: cut
    writer.finish();
    const test::GifBack gif = readGif(file_);
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.width, 20);
    EXPECT_EQ(gif.at(1, 9, 4), 0xFFFFFFu);
    EXPECT_EQ(gif.at(1, 10, 4), 0x000000u);
    EXPECT_EQ(gif.at(1, 9, 5), 0x000000u);
    EXPECT_EQ(gif.at(2, 19, 9), 0xFF0000u);
}

TEST_F(GifWriterTest, FfmpegReadsTheAnimation) {
    {
        GifWriter writer(file_);
        for (int i = 0; i < 15; ++i) {
            auto f = quarters(48, 32);
            paint(*f, i * 3, 0, 3, 3, 0x000000);
            ASSERT_TRUE(writer.addFrame(*f, 1.0 / 15));
        }
        writer.finish();
    }
    const std::string cmd =
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
        "stream=nb_read_frames,width,height -of csv=p=0 '" +
        file_.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = ::pclose(pipe);
    if (!got && status != 0) GTEST_SKIP() << "ffprobe is not available";
    EXPECT_EQ(std::string(line), "48,32,15\n");
    EXPECT_EQ(readGif(file_).totalDelay(), 100);
}

TEST_F(GifWriterTest, Failures) {
    EXPECT_THROW(GifWriter(folder_ / "no-such-folder" / "out.gif"), MediaError);
    {
        GifWriter empty(file_);
        EXPECT_THROW(empty.finish(), MediaError);
    }
    GifWriter done(file_);
    ASSERT_TRUE(done.addFrame(*filled(4, 4, 0), 0.1));
    done.finish();
    EXPECT_THROW(done.addFrame(*filled(4, 4, 0), 0.1), MediaError);

    // A full disk: the system's reason reaches the caller, by a later frame or by finish().
    if (fs::exists("/dev/full")) {
        GifWriter full("/dev/full");
        int reason = 0;
        try {
            for (int i = 0; i < 50; ++i) full.addFrame(*quarters(64, 48), 0.1);
            full.finish();
        } catch (const MediaError& e) {
            reason = e.systemError();
        }
        EXPECT_EQ(reason, ENOSPC);
    }
}

}  // namespace
}  // namespace cvl
