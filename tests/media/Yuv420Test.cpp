#include "media/Yuv420.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "media/Scaler.h"

namespace cvl {
namespace {

constexpr std::uint32_t opaque(int r, int g, int b) {
    return 0xFF000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
}

std::shared_ptr<PixelBuffer> picture(int w, int h, const std::function<std::uint32_t(int, int)>& colour) {
    auto p = PixelBuffer::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p->pixels(y)[x] = colour(x, y);
    return p;
}

// What the writer's general converter (swscale) makes of an even-sized picture.
std::shared_ptr<PixelBuffer> bySwscaleEven(const PixelBuffer& bgra) {
    auto out = PixelBuffer::make(bgra.width(), bgra.height(), PixelFormat::yuv420);
    Scaler scaler("test conversion");
    EXPECT_TRUE(scaler.prepare({bgra.width(), bgra.height(), AV_PIX_FMT_BGRA},
                               {bgra.width(), bgra.height(), AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}));
    const std::uint8_t* src[4] = {bgra.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {int(bgra.stride()), 0, 0, 0};
    std::uint8_t* dst[4] = {out->plane(0), out->plane(1), out->plane(2), nullptr};
    const int dstStride[4] = {int(out->planeStride(0)), int(out->planeStride(1)), int(out->planeStride(2)), 0};
    scaler.scale(src, srcStride, dst, dstStride);
    return out;
}

// The same for any picture. The encoders take only even
// sizes, and at odd ones swscale resamples the chroma to a ratio other than 2 (and reads past the
// last column), so an odd picture is given to it with its last column and row repeated, which is
// what a conversion of the odd picture should come to.
std::shared_ptr<PixelBuffer> bySwscale(const PixelBuffer& odd) {
    const int w = odd.width() + odd.width() % 2, h = odd.height() + odd.height() % 2;
    auto bgra = PixelBuffer::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bgra->pixels(y)[x] = odd.at(std::min(x, odd.width() - 1), std::min(y, odd.height() - 1));
    return bySwscaleEven(*bgra);
}

// The largest difference between two yuv420 pictures in one plane, over the first one's samples.
int largestDifference(const PixelBuffer& a, const PixelBuffer& b, int plane) {
    int worst = 0;
    for (int y = 0; y < a.planeHeight(plane); ++y)
        for (int x = 0; x < a.planeWidth(plane); ++x) {
            const int d = std::abs(int(a.plane(plane)[y * a.planeStride(plane) + x]) -
                                   int(b.plane(plane)[y * b.planeStride(plane) + x]));
            worst = std::max(worst, d);
        }
    return worst;
}

struct Case {
    std::string name;
    int width;
    int height;
    std::function<std::uint32_t(int, int)> colour;
};

// Flat colours, the limits of the range, and gradients both ways, at even sizes and at odd ones
// whose last column and row have no partner for their chroma. (Sharp colour edges between rows
// are where the two part: swscale's chroma reaches a row further each way than a 2 x 2 block.)
TEST(Yuv420, ConvertsAsTheWritersGeneralConverterDoes) {
    const Case cases[] = {
        {"black", 64, 32, [](int, int) { return opaque(0, 0, 0); }},
        {"white", 64, 32, [](int, int) { return opaque(255, 255, 255); }},
        {"red", 48, 16, [](int, int) { return opaque(255, 0, 0); }},
        {"green", 48, 16, [](int, int) { return opaque(0, 255, 0); }},
        {"blue", 48, 16, [](int, int) { return opaque(0, 0, 255); }},
        {"grey", 30, 6, [](int, int) { return opaque(128, 128, 128); }},
        {"ocean blue", 40, 10, [](int, int) { return opaque(22, 119, 201); }},
        {"horizontal gradient", 256, 4, [](int x, int) { return opaque(x, 255 - x, x / 2); }},
        {"vertical gradient", 8, 256, [](int, int y) { return opaque(255 - y, y / 3, y); }},
        {"diagonal gradient, odd size", 101, 77,
         [](int x, int y) { return opaque((x * 2 + y) * 255 / 276, y * 3, (x + y) * 255 / 176); }},
        {"odd width", 17, 8, [](int x, int) { return x < 16 ? opaque(10, 200, 30) : opaque(240, 20, 90); }},
        {"odd height", 16, 9, [](int x, int y) { return opaque(10 + 20 * y, 200 - 10 * y, 30 + 5 * x); }},
        {"one pixel", 1, 1, [](int, int) { return opaque(200, 100, 50); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bgra = picture(c.width, c.height, c.colour);
        auto ours = PixelBuffer::make(c.width, c.height, PixelFormat::yuv420);
        bgraToYuv420(*bgra, 0, c.height, *ours);
        const auto theirs = bySwscale(*bgra);
        EXPECT_LE(largestDifference(*ours, *theirs, 0), 1);
        EXPECT_LE(largestDifference(*ours, *theirs, 1), 2);
        EXPECT_LE(largestDifference(*ours, *theirs, 2), 2);
    }
}

TEST(Yuv420, TheLimitsOfTheRangeAreExact) {
    const struct {
        std::uint32_t colour;
        int y, u, v;
    } limits[] = {
        {opaque(0, 0, 0), 16, 128, 128},
        {opaque(255, 255, 255), 235, 128, 128},
        {opaque(128, 128, 128), 126, 128, 128},
        {opaque(255, 0, 0), 63, 102, 240},
        {opaque(0, 0, 255), 32, 240, 118},
    };
    for (const auto& l : limits) {
        SCOPED_TRACE(l.colour);
        const auto bgra = picture(4, 2, [&](int, int) { return l.colour; });
        auto out = PixelBuffer::make(4, 2, PixelFormat::yuv420);
        bgraToYuv420(*bgra, 0, 2, *out);
        EXPECT_EQ(out->plane(0)[3], l.y);
        EXPECT_EQ(out->plane(1)[1], l.u);
        EXPECT_EQ(out->plane(2)[1], l.v);
    }
}

// Converted band by band (as the renderer's threads do), every sample is what the whole picture
// converted at once gives; wider bands (a thread's scratch grown for a larger frame) change
// nothing, and their padding past the picture's width is never read into it.
TEST(Yuv420, BandsMakeTheSamePictureAsTheWhole) {
    for (const auto& [w, h] : {std::pair{64, 64}, std::pair{37, 23}, std::pair{18, 5}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const auto bgra = picture(w, h, [](int x, int y) { return opaque((x * 7) % 256, (y * 11) % 256, 77); });
        auto whole = PixelBuffer::make(w, h, PixelFormat::yuv420);
        bgraToYuv420(*bgra, 0, h, *whole);
        auto banded = PixelBuffer::make(w, h, PixelFormat::yuv420);
        constexpr int kRows = 4;
        auto band = PixelBuffer::make(w + 40, kRows);
        band->fill(opaque(255, 0, 255));
        for (int y0 = 0; y0 < h; y0 += kRows) {
            const int y1 = std::min(h, y0 + kRows);
            for (int y = y0; y < y1; ++y) std::copy_n(bgra->pixels(y), w, band->pixels(y - y0));
            bgraToYuv420(*band, y0, y1, *banded);
        }
        for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(largestDifference(*whole, *banded, plane), 0) << plane;
    }
}

// Converting only some columns (the parts of a frame that are drawn over a kept background) gives
// exactly the samples the whole rows would have there, tails shorter than a step and an odd last
// column included, and touches no sample outside them, which another thread may be writing.
TEST(Yuv420, ColumnsMakeTheWholeRowsSamplesAndLeaveTheRestAlone) {
    for (const auto& [w, h] : {std::pair{64, 64}, std::pair{37, 23}, std::pair{18, 5}}) {
        const auto bgra = picture(w, h, [](int x, int y) { return opaque((x * 7) % 256, (y * 11) % 256, (x * y) % 256); });
        auto whole = PixelBuffer::make(w, h, PixelFormat::yuv420);
        bgraToYuv420(*bgra, 0, h, *whole);
        for (const auto& [x0, x1] : {std::pair{0, w}, std::pair{2, 16}, std::pair{4, 6}, std::pair{0, 2 * (w / 4)},
                                     std::pair{2 * (w / 4), w}, std::pair{16, 16}}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " columns " + std::to_string(x0) + "-" +
                         std::to_string(x1));
            auto out = PixelBuffer::make(w, h, PixelFormat::yuv420);
            for (int i = 0; i < 3; ++i)
                std::fill_n(out->plane(i), std::size_t(out->planeStride(i)) * out->planeHeight(i), std::uint8_t(0x5A));
            constexpr int kRows = 4;
            auto band = PixelBuffer::make(w, kRows);
            for (int y0 = 0; y0 < h; y0 += kRows) {
                const int y1 = std::min(h, y0 + kRows);
                for (int y = y0; y < y1; ++y) std::copy_n(bgra->pixels(y), w, band->pixels(y - y0));
                bgraToYuv420(*band, y0, y1, *out, x0, x1);
            }
            for (int i = 0; i < 3; ++i) {
                const int c0 = i == 0 ? x0 : x0 / 2, c1 = i == 0 ? x1 : (x1 + 1) / 2;
                for (int y = 0; y < out->planeHeight(i); ++y)
                    for (int x = 0; x < int(out->planeStride(i)); ++x) {
                        const std::uint8_t got = out->plane(i)[y * out->planeStride(i) + x];
                        const bool inside = x >= c0 && x < c1;
                        ASSERT_EQ(got, inside ? whole->plane(i)[y * whole->planeStride(i) + x] : 0x5A)
                            << "plane " << i << " at " << x << "," << y;
                    }
            }
        }
    }
    auto bgra = PixelBuffer::make(16, 8);
    auto out = PixelBuffer::make(15, 8, PixelFormat::yuv420);
    EXPECT_THROW(bgraToYuv420(*bgra, 0, 8, *out, 1, 8), std::invalid_argument);   // an odd first column
    EXPECT_THROW(bgraToYuv420(*bgra, 0, 8, *out, 2, 7), std::invalid_argument);   // odd, short of the edge
    EXPECT_THROW(bgraToYuv420(*bgra, 0, 8, *out, 8, 4), std::invalid_argument);
    EXPECT_NO_THROW(bgraToYuv420(*bgra, 0, 8, *out, 4, 15));
}

// The way back, for the blocks a frame blends over: each pixel gets the chroma of its own 2 x 2
// block (a block of another colour beside it does not bleed in, as an interpolation would), from
// any row and column on, and a picture of whole-block colours comes back to the very samples it
// came from. Greys and the range's limits come back exactly.
TEST(Yuv420, TheWayBackGivesEachBlockItsOwnColourAndTheSameSamples) {
    const struct {
        std::uint32_t around, block;
        int slack;  // per channel
    } cases[] = {
        {opaque(0, 0, 0), opaque(255, 255, 255), 0},
        {opaque(128, 128, 128), opaque(64, 64, 64), 0},
        {opaque(255, 0, 0), opaque(0, 0, 255), 1},
        {opaque(30, 200, 90), opaque(250, 180, 20), 1},
        {opaque(12, 34, 56), opaque(200, 60, 210), 1},
    };
    const auto channel = [](std::uint32_t p, int shift) { return int((p >> shift) & 255u); };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.around << " around " << c.block);
        const auto inBlock = [](int x, int y) { return x >= 2 && x < 4 && y >= 2 && y < 4; };
        const auto bgra = picture(8, 6, [&](int x, int y) { return inBlock(x, y) ? c.block : c.around; });
        auto planes = PixelBuffer::make(8, 6, PixelFormat::yuv420);
        bgraToYuv420(*bgra, 0, 6, *planes);
        auto back = PixelBuffer::make(8, 6);
        back->fill(0);
        yuv420ToBgra(*planes, 1, 5, 1, 7, back->pixels(1) + 1, back->stride());
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                SCOPED_TRACE(testing::Message() << "at " << x << ", " << y);
                const std::uint32_t got = back->pixels(y)[x];
                if (x < 1 || x >= 7 || y < 1 || y >= 5) {
                    EXPECT_EQ(got, 0u);  // outside the rows and columns asked for
                    continue;
                }
                const std::uint32_t want = inBlock(x, y) ? c.block : c.around;
                EXPECT_EQ(got >> 24, 255u);
                for (int shift : {0, 8, 16}) EXPECT_NEAR(channel(got, shift), channel(want, shift), c.slack);
            }
        yuv420ToBgra(*planes, 0, 6, 0, 8, back->pixels(0), back->stride());
        auto again = PixelBuffer::make(8, 6, PixelFormat::yuv420);
        bgraToYuv420(*back, 0, 6, *again);
        for (int plane = 0; plane < 3; ++plane)
            for (int y = 0; y < planes->planeHeight(plane); ++y)
                for (int x = 0; x < planes->planeWidth(plane); ++x)
                    EXPECT_EQ(again->plane(plane)[y * again->planeStride(plane) + x],
                              planes->plane(plane)[y * planes->planeStride(plane) + x])
                        << "plane " << plane << " at " << x << ", " << y;
    }
    std::uint32_t row[8];
    auto planes = PixelBuffer::make(8, 6, PixelFormat::yuv420);
    EXPECT_THROW(yuv420ToBgra(*planes, 0, 7, 0, 8, row, sizeof row), std::invalid_argument);
    EXPECT_THROW(yuv420ToBgra(*planes, 0, 1, -1, 8, row, sizeof row), std::invalid_argument);
    EXPECT_THROW(yuv420ToBgra(*PixelBuffer::make(8, 6), 0, 1, 0, 8, row, sizeof row), std::invalid_argument);
}

TEST(Yuv420, RefusesBandsThatSplitChromaRowsOrDoNotFit) {
    auto bgra = PixelBuffer::make(16, 8);
    auto out = PixelBuffer::make(16, 8, PixelFormat::yuv420);
    EXPECT_THROW(bgraToYuv420(*bgra, 1, 3, *out), std::invalid_argument);  // starts on an odd row
    EXPECT_THROW(bgraToYuv420(*bgra, 0, 3, *out), std::invalid_argument);  // ends on one above the bottom
    EXPECT_THROW(bgraToYuv420(*bgra, 0, 10, *out), std::invalid_argument);
    EXPECT_THROW(bgraToYuv420(*PixelBuffer::make(8, 8), 0, 8, *out), std::invalid_argument);
    EXPECT_THROW(bgraToYuv420(*bgra, 0, 8, *PixelBuffer::make(16, 8)), std::invalid_argument);
    auto odd = PixelBuffer::make(16, 7, PixelFormat::yuv420);
    EXPECT_NO_THROW(bgraToYuv420(*bgra, 0, 7, *odd));
}

}  // namespace
}  // namespace cvl
