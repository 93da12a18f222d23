#include "render/CursorArt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace cvl {
namespace {

std::uint8_t alphaOf(std::uint32_t px) { return std::uint8_t(px >> 24); }
std::uint8_t redOf(std::uint32_t px) { return std::uint8_t(px >> 16); }
std::uint8_t greenOf(std::uint32_t px) { return std::uint8_t(px >> 8); }
std::uint8_t blueOf(std::uint32_t px) { return std::uint8_t(px); }

// Every pixel of the rectangle [x0, x1) x [y0, y1) is fully transparent.
::testing::AssertionResult transparent(const PixelBuffer& b, int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (b.at(x, y) != 0)
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << std::hex << b.at(x, y);
    return ::testing::AssertionSuccess();
}

TEST(CursorArt, PicturesAreMadeOnceAndShared) {
    std::vector<const PixelBuffer*> arrows(8, nullptr), rings(8, nullptr);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < arrows.size(); ++i)
            threads.emplace_back([&, i] {
                arrows[i] = CursorArt::arrow().get();
                rings[i] = CursorArt::ring().get();
            });
    }
    ASSERT_NE(CursorArt::arrow(), nullptr);
    ASSERT_NE(CursorArt::ring(), nullptr);
    for (std::size_t i = 0; i < arrows.size(); ++i) {
        EXPECT_EQ(arrows[i], CursorArt::arrow().get());
        EXPECT_EQ(rings[i], CursorArt::ring().get());
    }
}

TEST(CursorArt, ArrowGeometry) {
    const PixelBuffer& a = *CursorArt::arrow();
    ASSERT_EQ(a.width(), 218);
    ASSERT_EQ(a.height(), 298);

    const std::uint32_t white = 0xFFFFFFFFu;
    const std::uint32_t dark = 0xFF0D0D14u;  // (0.05, 0.05, 0.08)
    struct Case {
        int x, y;
        std::uint32_t expected;
        const char* what;
    } const cases[] = {
        {25, 27, dark, "just inside the tip"},
        {40, 100, dark, "body"},
        {26, 195, dark, "lower-left corner of the body"},
        {103, 200, dark, "tail"},
        {120, 148, dark, "right wing"},
        {23, 100, white, "rim left of the left side"},
        {10, 100, white, "rim, 13.5 px out"},
        {24, 12, white, "rim above the tip"},
        {96, 240, white, "rim below the tail's end"},
        {160, 153, white, "rim right of the wing"},
    };
    for (const Case& c : cases) EXPECT_EQ(a.at(c.x, c.y), c.expected) << c.what << " at " << c.x << "," << c.y;

    // The tip pixel sits on the sharp corner: about half dark fill over the white rim.
    const std::uint32_t tip = a.at(24, 24);
    EXPECT_EQ(alphaOf(tip), 255);
    EXPECT_GT(redOf(tip), 90);
    EXPECT_LT(redOf(tip), 170);

    // Past the rim (16 px out) only the shadow shows: black, partly transparent.
    const std::uint32_t shadow = a.at(24, 3);  // 21 px above the tip, the shadow is raised by 6
    EXPECT_GT(alphaOf(shadow), 5);
    EXPECT_LT(alphaOf(shadow), 90);
    EXPECT_EQ(redOf(shadow), 0);
    EXPECT_EQ(greenOf(shadow), 0);
    // The shadow is raised: 4 px beyond the rim above the tip it is darker than 4 px beyond the
    // rim below the tail's end.
    EXPECT_GT(alphaOf(a.at(24, 4)), alphaOf(a.at(96, 248)) + 20);

    // Well away from rim and shadow, nothing at all.
    EXPECT_TRUE(transparent(a, 195, 0, 218, 298));
    EXPECT_TRUE(transparent(a, 0, 265, 218, 298));
    EXPECT_TRUE(transparent(a, 150, 0, 218, 60));
}

TEST(CursorArt, RingGeometry) {
    const PixelBuffer& r = *CursorArt::ring();
    ASSERT_EQ(r.width(), 256);
    ASSERT_EQ(r.height(), 256);

    // A transparent margin of 9 pixels all round.
    EXPECT_TRUE(transparent(r, 0, 0, 256, 9));
    EXPECT_TRUE(transparent(r, 0, 247, 256, 256));
    EXPECT_TRUE(transparent(r, 0, 0, 9, 256));
    EXPECT_TRUE(transparent(r, 247, 0, 256, 256));
    EXPECT_NE(r.at(9, 128), 0u);
    EXPECT_NE(r.at(128, 246), 0u);

    auto expectColour = [&](int x, int y, double alpha, const char* what) {
        const std::uint32_t px = r.at(x, y);
        EXPECT_NEAR(alphaOf(px), alpha * 255, 1) << what;
        EXPECT_NEAR(redOf(px), 0.45 * alpha * 255, 1) << what;
        EXPECT_NEAR(greenOf(px), 0.32 * alpha * 255, 1) << what;
        EXPECT_NEAR(blueOf(px), 1.0 * alpha * 255, 1) << what;
    };
    expectColour(128, 128, 0.18, "centre: faint violet");
    expectColour(128, 128 - 105, 0.9 + 0.18 * 0.1, "inner half of the ring: ring and tint");
    expectColour(128 + 114, 128, 0.9, "outer half of the ring");
    expectColour(128, 128 + 60, 0.18, "inside the disc");

    // Symmetric, so scaling it about its centre keeps it in place.
    for (int y = 0; y < 256; y += 3)
        for (int x = 0; x < 256; x += 5) {
            ASSERT_EQ(r.at(x, y), r.at(255 - x, y)) << x << "," << y;
            ASSERT_EQ(r.at(x, y), r.at(x, 255 - y)) << x << "," << y;
            ASSERT_EQ(r.at(x, y), r.at(y, x)) << x << "," << y;
        }
}

}  // namespace
}  // namespace cvl
