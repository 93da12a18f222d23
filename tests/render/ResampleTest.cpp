#include "render/Resample.h"

#include <gtest/gtest.h>

namespace cvl {
namespace {

// A picture of one colour stays that colour however far it is shrunk: the filter's weights cover
// every source pixel it reaches, even when one destination pixel spans hundreds of them.
TEST(Resampler, FlatColourSurvivesAnyShrink) {
    const std::uint32_t grey = 0xFFC8C8C8u;
    for (int width : {64, 600, 1500, 4000}) {
        auto source = PixelBuffer::make(width, 8);
        source->fill(grey);
        const raster::Placement placement{2.0 / width, 1.0, 0, 0};  // onto two columns
        const Resampler resampler(*source, placement, {0, 0, 2, 8});
        auto out = PixelBuffer::make(2, 8);
        resampler.fill(*out, 0, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 2; ++x) ASSERT_EQ(out->at(x, y), grey) << "width " << width << " at " << x << "," << y;
    }
}

// One-pixel stripes shrunk hundreds of times come out grey (near their mean, within what 8-bit
// weights spread over hundreds of taps can hold), never as black or white: every tap keeps a share
// instead of all of them rounding to nothing but one.
TEST(Resampler, StripesShrunkFarGiveTheirMean) {
    for (int width : {512, 1200, 3000}) {
        auto source = PixelBuffer::make(width, 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < width; ++x) source->pixels(y)[x] = x % 2 ? 0xFFFFFFFFu : 0xFF000000u;
        const Resampler resampler(*source, {4.0 / width, 1.0, 0, 0}, {0, 0, 4, 4});
        auto out = PixelBuffer::make(4, 4);
        resampler.fill(*out, 0, 4);
        for (int x = 0; x < 4; ++x) {
            const std::uint32_t px = out->at(x, 1);
            EXPECT_EQ(px >> 24, 255u) << "width " << width << " column " << x;
            EXPECT_NEAR(double((px >> 8) & 255u), 128, 32) << "width " << width << " column " << x;
        }
    }
}

}  // namespace
}  // namespace cvl
