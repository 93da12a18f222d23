#include "render/Raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace cvl::raster {
namespace {

constexpr double kPi = std::numbers::pi;

double maskSum(const Mask& m) {
    double sum = 0;
    for (int y = m.bounds().y; y < m.bounds().bottom(); ++y)
        for (int x = m.bounds().x; x < m.bounds().right(); ++x) sum += m.at(x, y);
    return sum;
}

std::uint8_t channel(std::uint32_t px, int shift) { return std::uint8_t(px >> shift); }
std::uint8_t alphaOf(std::uint32_t px) { return channel(px, 24); }
std::uint8_t redOf(std::uint32_t px) { return channel(px, 16); }
std::uint8_t greenOf(std::uint32_t px) { return channel(px, 8); }
std::uint8_t blueOf(std::uint32_t px) { return channel(px, 0); }

std::uint32_t argb(int a, int r, int g, int b) {
    return std::uint32_t(a) << 24 | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
}

// A buffer with a distinct opaque value at every pixel, to see where each one lands.
std::shared_ptr<PixelBuffer> numbered(int w, int h) {
    auto b = PixelBuffer::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b->pixels(y)[x] = argb(255, (x * 7) & 255, (y * 13) & 255, (x + y) & 255);
    return b;
}

TEST(RasterGeometry, IntersectAndEnclosing) {
    EXPECT_EQ(intersect({0, 0, 10, 10}, {5, -3, 10, 6}), (IRect{5, 0, 5, 3}));
    EXPECT_TRUE(intersect({0, 0, 10, 10}, {10, 0, 5, 5}).isEmpty());
    EXPECT_EQ(enclosing({1.5, -0.5, 2, 1}), (IRect{1, -1, 3, 2}));
    EXPECT_TRUE(enclosing({0, 0, NAN, 4}).isEmpty());
    EXPECT_TRUE(enclosing({0, 0, -1, 4}).isEmpty());
    // Huge rectangles are limited rather than overflowing.
    const IRect huge = enclosing({-1e300, -1e300, 2e300, 2e300});
    EXPECT_FALSE(huge.isEmpty());
    EXPECT_EQ(intersect(huge, {0, 0, 4, 4}), (IRect{0, 0, 4, 4}));
}

TEST(RasterColor, PremultipliesClampsAndRounds) {
    const Color c = Color::fromStraight(1.0, 0.5, 2.0, 0.5);
    EXPECT_FLOAT_EQ(c.r, 0.5f);
    EXPECT_FLOAT_EQ(c.g, 0.25f);
    EXPECT_FLOAT_EQ(c.b, 0.5f);
    EXPECT_FLOAT_EQ(c.a, 0.5f);
    EXPECT_EQ(c.pixel(), argb(128, 128, 64, 128));
    EXPECT_EQ(Color::fromStraight(NAN, -1, 0.2, 1).pixel(), argb(255, 0, 0, 51));
}

// ---- Shapes -------------------------------------------------------------------------------------

TEST(RasterShapes, PolygonGivesExactAreaAtFractionalEdges) {
    Mask m({0, 0, 10, 8});
    const std::vector<Point> square{{2.25, 1.5}, {6.75, 1.5}, {6.75, 5.5}, {2.25, 5.5}};
    fillPolygon(m, square);
    struct Case {
        int x, y;
        float coverage;
    } cases[] = {
        {4, 3, 1.f},    {2, 3, 0.75f}, {6, 3, 0.75f}, {4, 1, 0.5f}, {4, 5, 0.5f}, {2, 1, 0.375f},
        {6, 5, 0.375f}, {1, 3, 0.f},   {7, 3, 0.f},   {4, 0, 0.f},  {4, 6, 0.f},
    };
    for (const Case& c : cases) EXPECT_NEAR(m.at(c.x, c.y), c.coverage, 1e-5) << c.x << "," << c.y;
    EXPECT_NEAR(maskSum(m), 4.5 * 4, 1e-4);
}

TEST(RasterShapes, PolygonSlantedEdgesKeepArea) {
    Mask m({0, 0, 40, 40});
    const std::vector<Point> triangle{{3.3, 2.7}, {36.1, 11.2}, {12.8, 35.9}};
    fillPolygon(m, triangle);
    const double area = 0.5 * std::fabs((36.1 - 3.3) * (35.9 - 2.7) - (12.8 - 3.3) * (11.2 - 2.7));
    EXPECT_NEAR(maskSum(m), area, 1e-2);
    // The same triangle wound the other way covers the same pixels.
    Mask reversed({0, 0, 40, 40});
    const std::vector<Point> back{triangle[2], triangle[1], triangle[0]};
    fillPolygon(reversed, back);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_NEAR(m.at(x, y), reversed.at(x, y), 1e-5);
}

TEST(RasterShapes, PolygonUsesNonzeroWinding) {
    // A five-pointed star drawn in one stroke winds twice around its centre: nonzero fills it.
    Mask m({0, 0, 100, 100});
    std::vector<Point> star;
    for (int i = 0; i < 5; ++i) {
        const double a = -kPi / 2 + i * 4 * kPi / 5;
        star.push_back({50 + 45 * std::cos(a), 50 + 45 * std::sin(a)});
    }
    fillPolygon(m, star);
    EXPECT_FLOAT_EQ(m.at(50, 50), 1.f);
    EXPECT_FLOAT_EQ(m.at(50, 15), 1.f);  // a point of the star
    EXPECT_FLOAT_EQ(m.at(20, 90), 0.f);
}

TEST(RasterShapes, PolygonIsCutAtTheMaskAndOffsetBoundsWork) {
    // The mask starts at (100, 50); the square runs off its top-left corner.
    Mask m({100, 50, 10, 10});
    const std::vector<Point> square{{90, 40}, {103.5, 40}, {103.5, 53.5}, {90, 53.5}};
    fillPolygon(m, square);
    EXPECT_FLOAT_EQ(m.at(100, 50), 1.f);
    EXPECT_NEAR(m.at(103, 50), 0.5f, 1e-5);
    EXPECT_NEAR(m.at(103, 53), 0.25f, 1e-5);
    EXPECT_FLOAT_EQ(m.at(104, 50), 0.f);
    EXPECT_FLOAT_EQ(m.at(99, 50), 0.f);  // outside the mask reads as nothing
    EXPECT_NEAR(maskSum(m), 3.5 * 3.5, 1e-4);
}

TEST(RasterShapes, StrokeHasRoundCapsAndJoins) {
    Mask open({0, 0, 20, 12});
    const std::vector<Point> line{{4, 6}, {14, 6}};
    strokePolyline(open, line, false, 4);
    EXPECT_FLOAT_EQ(open.at(9, 4), 1.f);  // y 4...5 lies within 2 of the line
    EXPECT_FLOAT_EQ(open.at(9, 8), 0.f);  // centre 2.5 away
    EXPECT_FLOAT_EQ(open.at(3, 6), 1.f);  // inside the round cap
    EXPECT_LT(open.at(2, 4), 0.5f);       // the cap's rounded corner: a square cap would cover it
    EXPECT_NEAR(maskSum(open), 10 * 4 + kPi * 4, 0.3);

    Mask closed({0, 0, 40, 40});
    const std::vector<Point> square{{10, 10}, {30, 10}, {30, 30}, {10, 30}};
    strokePolyline(closed, square, true, 6);
    EXPECT_FLOAT_EQ(closed.at(20, 20), 0.f);  // a stroke, not a fill
    EXPECT_FLOAT_EQ(closed.at(9, 20), 1.f);   // the closing side exists
    // Round join at the corner: within 3 of (10, 10) diagonally, not the square corner.
    EXPECT_GT(closed.at(8, 8), 0.5f);
    EXPECT_FLOAT_EQ(closed.at(7, 7), 0.f);
}

TEST(RasterShapes, RoundedRectCornersAndArea) {
    Mask m({0, 0, 140, 100});
    fillRoundedRect(m, {10, 10, 100, 60}, 20);
    EXPECT_FLOAT_EQ(m.at(10, 10), 0.f);  // cut away by the corner
    EXPECT_FLOAT_EQ(m.at(10, 40), 1.f);
    EXPECT_FLOAT_EQ(m.at(9, 40), 0.f);
    EXPECT_FLOAT_EQ(m.at(109, 69), 0.f);
    EXPECT_FLOAT_EQ(m.at(60, 69), 1.f);
    EXPECT_NEAR(maskSum(m), 100 * 60 - (4 - kPi) * 400, 1.0);

    // Too large a radius is limited to half the shorter side: a stadium.
    Mask stadium({0, 0, 140, 100});
    fillRoundedRect(stadium, {10, 10, 100, 60}, 1000);
    EXPECT_NEAR(maskSum(stadium), 40 * 60 + kPi * 900, 1.0);
}

TEST(RasterShapes, DiscRingAndSoftDisc) {
    Mask disc({0, 0, 64, 64});
    fillDisc(disc, {32, 32}, 20);
    EXPECT_NEAR(maskSum(disc), kPi * 400, 0.5);

    Mask ring({0, 0, 64, 64});
    strokeCircle(ring, {32, 32}, 20, 6);
    EXPECT_FLOAT_EQ(ring.at(32, 32), 0.f);
    EXPECT_FLOAT_EQ(ring.at(51, 31), 1.f);  // centre 19.5 from the middle
    EXPECT_FLOAT_EQ(ring.at(55, 31), 0.f);  // 23.5: past 20 + 3
    EXPECT_NEAR(maskSum(ring), kPi * (23 * 23 - 17 * 17), 4);

    Mask soft({0, 0, 64, 64});
    fillSoftDisc(soft, {32.5, 32.5}, 10, 20);
    EXPECT_FLOAT_EQ(soft.at(32, 32), 1.f);
    EXPECT_FLOAT_EQ(soft.at(42, 32), 1.f);
    EXPECT_NEAR(soft.at(47, 32), 0.5f, 1e-5);  // half way between the radii
    EXPECT_FLOAT_EQ(soft.at(52, 32), 0.f);
}

TEST(RasterShapes, NonFiniteInputDrawsNothing) {
    Mask m({0, 0, 16, 16});
    const std::vector<Point> bad{{1, 1}, {NAN, 5}, {8, 8}};
    fillPolygon(m, bad);
    strokePolyline(m, bad, true, 3);
    fillRoundedRect(m, {0, 0, INFINITY, 4}, 2);
    fillDisc(m, {8, 8}, NAN);
    strokeCircle(m, {8, 8}, 4, -1);
    fillSoftDisc(m, {NAN, 8}, 1, 4);
    EXPECT_EQ(maskSum(m), 0.0);
}

TEST(RasterShapes, AbsurdGeometryStaysSafe) {
    const double values[] = {1e300, -1e300, 1e15, -3e9, 5e-310, 0.0, 7.5};
    Mask m({-4, -4, 24, 24});
    for (double a : values)
        for (double b : values) {
            const std::vector<Point> poly{{a, b}, {b, 3}, {10, a}, {4, 12}};
            fillPolygon(m, poly);
            strokePolyline(m, poly, true, b);
            fillRoundedRect(m, {a, 2, b, 9}, a);
            fillDisc(m, {a, 5}, b);
            strokeCircle(m, {3, a}, b, a);
            fillSoftDisc(m, {5, 5}, a, b);
        }
    for (int y = -4; y < 20; ++y)
        for (int x = -4; x < 20; ++x) ASSERT_TRUE(m.at(x, y) >= 0.f && m.at(x, y) <= 1.f) << x << "," << y;

    auto src = numbered(5, 5);
    auto dst = PixelBuffer::make(8, 8);
    for (double a : values)
        for (double b : values)
            for (Edge edge : {Edge::transparent, Edge::clamp})
                drawImage(*dst, *src, {a, b, b, a}, {.edge = edge, .clip = enclosing({a, b, 1e300, 1e300})});
}

// Drawing in row bands must give exactly what one pass gives: callers split frames across threads.
TEST(RasterShapes, RowBandsMatchOnePass) {
    const IRect bounds{3, 5, 90, 70};
    const std::vector<Point> poly{{4, 60}, {50, 6}, {92, 44}, {40, 30}, {20, 74}};
    auto draw = [&](Mask& m, Rows rows) {
        fillPolygon(m, poly, rows);
        strokePolyline(m, poly, true, 7, rows);
        fillRoundedRect(m, {10.5, 20.25, 60, 40}, 12, rows);
        strokeCircle(m, {50, 40}, 20, 5, rows);
        fillSoftDisc(m, {30, 30}, 5, 12, rows);
    };
    Mask whole(bounds);
    draw(whole, {});
    Mask bands(bounds);
    for (int y = 0; y < 100; y += 7) draw(bands, {y, y + 7});
    for (int y = bounds.y; y < bounds.bottom(); ++y)
        for (int x = bounds.x; x < bounds.right(); ++x)
            ASSERT_NEAR(whole.at(x, y), bands.at(x, y), 1e-5) << x << "," << y;
}

// ---- Blur ---------------------------------------------------------------------------------------

class RasterBlur : public ::testing::TestWithParam<double> {};

TEST_P(RasterBlur, ImpulseSpreadsAsAGaussian) {
    const double sigma = GetParam();
    const int reach = blurReach(sigma);
    EXPECT_GE(reach, int(2.5 * sigma));
    EXPECT_LE(reach, int(std::ceil(3.5 * sigma)) + 1);
    const int half = reach + 4;
    Mask m({-half, -half, 2 * half + 1, 2 * half + 1});
    m.row(0)[half] = 1.f;
    gaussianBlur(m, sigma);
    double sum = 0, varX = 0, varY = 0;
    for (int y = -half; y <= half; ++y)
        for (int x = -half; x <= half; ++x) {
            const double v = m.at(x, y);
            sum += v;
            varX += v * x * x;
            varY += v * y * y;
        }
    EXPECT_NEAR(sum, 1.0, 1e-3);
    EXPECT_NEAR(std::sqrt(varX), sigma, 0.06 * sigma + 0.05);
    EXPECT_NEAR(std::sqrt(varY), sigma, 0.06 * sigma + 0.05);
    EXPECT_NEAR(m.at(-1, 0), m.at(1, 0), 1e-6);
    EXPECT_NEAR(m.at(0, -2), m.at(0, 2), 1e-6);
    // Nothing travels further than the reach.
    EXPECT_EQ(m.at(reach + 1, 0), 0.f);
    EXPECT_EQ(m.at(0, -reach - 1), 0.f);
}

INSTANTIATE_TEST_SUITE_P(Sigmas, RasterBlur, ::testing::Values(0.8, 1.5, 3.0, 7.0, 14.3));

TEST(RasterBlurEdges, HugeSigmaOnASmallMask) {
    Mask m({0, 0, 20, 10});
    fillDisc(m, {10, 5}, 4);
    gaussianBlur(m, 1e9);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_TRUE(m.at(x, y) >= 0.f && m.at(x, y) <= 1.f);
}

TEST(RasterBlurEdges, SoftensAStepAndIgnoresBadSigma) {
    Mask m({0, 0, 100, 3});
    for (int y = 0; y < 3; ++y)
        for (int x = 50; x < 100; ++x) m.row(y)[x] = 1.f;
    Mask same = m;
    gaussianBlur(same, NAN);
    gaussianBlur(same, -2);
    EXPECT_EQ(maskSum(same), maskSum(m));
    // Rows are blurred vertically too, with nothing beyond the bounds: measure along x only where
    // that does not matter, by blurring a tall copy.
    Mask tall({0, -40, 100, 83});
    for (int y = -40; y < 43; ++y)
        for (int x = 50; x < 100; ++x) tall.row(y)[x] = 1.f;
    gaussianBlur(tall, 10);
    EXPECT_NEAR(tall.at(49, 1), 0.5f, 0.03f);
    EXPECT_NEAR(tall.at(50, 1), 0.5f, 0.03f);
    EXPECT_LT(tall.at(30, 1), 0.03f);
    EXPECT_GT(tall.at(70, 1), 0.97f);
}

// ---- Painting -----------------------------------------------------------------------------------

TEST(RasterPaint, FillAndLinearGradient) {
    auto b = PixelBuffer::make(100, 50);
    fill(*b, Color::fromStraight(0, 1, 0, 1), {90, 40, 50, 50});
    EXPECT_EQ(b->at(95, 45), argb(255, 0, 255, 0));
    EXPECT_EQ(b->at(89, 45), 0u);

    const Color red = Color::fromStraight(1, 0, 0, 1);
    const Color blue = Color::fromStraight(0, 0, 1, 1);
    fillLinearGradient(*b, {0, 0}, red, {100, 50}, blue, boundsOf(*b));
    // The corner pixels' centres lie 0.6% in from the ends.
    EXPECT_NEAR(redOf(b->at(0, 0)), 253, 1);
    EXPECT_NEAR(blueOf(b->at(0, 0)), 2, 1);
    EXPECT_NEAR(redOf(b->at(99, 49)), 2, 1);
    EXPECT_NEAR(blueOf(b->at(99, 49)), 253, 1);
    EXPECT_EQ(alphaOf(b->at(99, 49)), 255);
    // Lines perpendicular to the diagonal share a colour: (x, y) and (x - 1, y + 2).
    EXPECT_EQ(b->at(40, 10), b->at(39, 12));
    EXPECT_EQ(b->at(70, 20), b->at(68, 24));
    // Half way along the diagonal, half of each.
    const std::uint32_t mid = b->at(50, 25);
    EXPECT_NEAR(redOf(mid), 125, 2);
    EXPECT_NEAR(blueOf(mid), 130, 2);

    // Beyond the ends the colour stays constant; a zero-length gradient is its first colour.
    fillLinearGradient(*b, {20, 0}, red, {80, 0}, blue, boundsOf(*b));
    EXPECT_EQ(b->at(0, 10), red.pixel());
    EXPECT_EQ(b->at(99, 10), blue.pixel());
    fillLinearGradient(*b, {20, 5}, blue, {20, 5}, red, boundsOf(*b), {0, 10});
    EXPECT_EQ(b->at(60, 3), blue.pixel());
    EXPECT_EQ(b->at(60, 12), b->at(60, 30));  // rows outside the band were left alone
}

TEST(RasterPaint, MaskedColourIsSourceOver) {
    auto b = PixelBuffer::make(4, 1);
    b->fill(argb(255, 255, 255, 255));
    b->pixels(0)[3] = 0;  // transparent
    Mask m({0, 0, 4, 1});
    m.row(0)[0] = 1.f;
    m.row(0)[1] = 0.5f;
    m.row(0)[3] = 1.f;
    fillMask(*b, m, Color::fromStraight(0, 0, 0, 0.5));
    EXPECT_EQ(b->at(0, 0), argb(255, 128, 128, 128));  // black at half alpha over white
    EXPECT_EQ(b->at(1, 0), argb(255, 191, 191, 191));  // and again at half coverage
    EXPECT_EQ(b->at(2, 0), argb(255, 255, 255, 255));
    EXPECT_EQ(b->at(3, 0), argb(128, 0, 0, 0));  // over nothing: premultiplied black at half alpha

    fillMask(*b, m, Color::fromStraight(1, 0, 0, 1), 0.f);
    EXPECT_EQ(b->at(0, 0), argb(255, 128, 128, 128));  // opacity 0 draws nothing
}

TEST(RasterImage, IdentityShiftAndMirrorAreExactCopies) {
    auto src = numbered(13, 9);
    struct Case {
        const char* what;
        Placement placement;
        std::function<std::uint32_t(int, int)> expected;  // destination pixel -> expected value
    } cases[] = {
        {"identity", {}, [&](int x, int y) { return x < 13 && y < 9 ? src->at(x, y) : 0u; }},
        {"shift",
         {1, 1, 3, 2},
         [&](int x, int y) { return x >= 3 && x < 16 && y >= 2 && y < 11 ? src->at(x - 3, y - 2) : 0u; }},
        {"mirror", {-1, 1, 13, 0}, [&](int x, int y) { return x < 13 && y < 9 ? src->at(12 - x, y) : 0u; }},
        {"flip", {1, -1, 0, 9}, [&](int x, int y) { return x < 13 && y < 9 ? src->at(x, 8 - y) : 0u; }},
    };
    for (const Case& c : cases) {
        auto dst = PixelBuffer::make(20, 14);
        drawImage(*dst, *src, c.placement);
        for (int y = 0; y < 14; ++y)
            for (int x = 0; x < 20; ++x) ASSERT_EQ(dst->at(x, y), c.expected(x, y)) << c.what << " " << x << "," << y;
    }
}

TEST(RasterImage, EnlargingIsBilinearAndEdgesFadeOrClamp) {
    auto src = PixelBuffer::make(2, 3);
    for (int y = 0; y < 3; ++y) {
        src->pixels(y)[0] = argb(255, 0, 0, 0);
        src->pixels(y)[1] = argb(255, 200, 200, 200);
    }
    // Two pixels become eight across, placed at x 4...12; rows stay as they are.
    const Placement p{4, 1, 4, 0};
    auto faded = PixelBuffer::make(16, 4);
    drawImage(*faded, *src, p);
    // Destination centres map to source x = (x + 0.5 - 4) / 4 - 0.5.
    EXPECT_EQ(redOf(faded->at(5, 1)), 0);      // u = -0.125: an eighth of the tent is off the edge
    EXPECT_EQ(alphaOf(faded->at(5, 1)), 223);  // so 0.875 of opaque black
    EXPECT_EQ(redOf(faded->at(6, 1)), 25);     // u = 0.125: 200 * 0.125
    EXPECT_EQ(redOf(faded->at(7, 1)), 75);
    EXPECT_EQ(redOf(faded->at(8, 1)), 125);
    EXPECT_EQ(faded->at(0, 1), 0u);
    EXPECT_EQ(faded->at(14, 1), 0u);

    auto clamped = PixelBuffer::make(16, 4);
    drawImage(*clamped, *src, p, {.edge = Edge::clamp});
    EXPECT_EQ(clamped->at(0, 3), argb(255, 0, 0, 0));  // below the source: its last row repeated
    EXPECT_EQ(faded->at(9, 3), 0u);
    EXPECT_EQ(clamped->at(15, 0), argb(255, 200, 200, 200));
    EXPECT_EQ(clamped->at(9, 2), faded->at(9, 1));
}

TEST(RasterImage, ShrinkingAveragesInsteadOfAliasing) {
    // One-pixel stripes shrunk eightfold: plain bilinear sampling would pick stripes and give
    // black or white; area filtering gives the mean grey.
    auto stripes = PixelBuffer::make(256, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 256; ++x) stripes->pixels(y)[x] = (x % 2) ? argb(255, 255, 255, 255) : argb(255, 0, 0, 0);
    auto dst = PixelBuffer::make(32, 8);
    drawImage(*dst, *stripes, Placement::mapping({0, 0, 256, 64}, {0, 0, 32, 8}), {.edge = Edge::clamp});
    // (The outermost columns repeat the edge stripe into their filter, so they lean to it.)
    for (int y = 0; y < 8; ++y)
        for (int x = 1; x < 31; ++x) {
            ASSERT_NEAR(greenOf(dst->at(x, y)), 128, 3) << x << "," << y;
            ASSERT_EQ(alphaOf(dst->at(x, y)), 255);
        }
}

TEST(RasterImage, OpacityMaskClipBlendAndSourceArea) {
    auto src = PixelBuffer::make(8, 8);
    src->fill(argb(255, 255, 0, 0));
    for (int y = 0; y < 8; ++y)
        for (int x = 4; x < 8; ++x) src->pixels(y)[x] = argb(255, 0, 0, 255);
    auto base = PixelBuffer::make(8, 8);
    base->fill(argb(255, 255, 255, 255));

    auto half = base->clone();
    drawImage(*half, *src, {}, {.opacity = 0.5f, .clip = {0, 0, 2, 8}});
    EXPECT_EQ(half->at(0, 0), argb(255, 255, 128, 128));
    EXPECT_EQ(half->at(2, 0), argb(255, 255, 255, 255));  // outside the clip

    Mask m({0, 0, 8, 4});
    m.row(1)[1] = 0.25f;
    m.row(2)[1] = 1.f;
    auto masked = base->clone();
    drawImage(*masked, *src, {}, {.mask = &m});
    EXPECT_EQ(masked->at(1, 2), argb(255, 255, 0, 0));
    EXPECT_EQ(masked->at(1, 1), argb(255, 255, 191, 191));
    EXPECT_EQ(masked->at(1, 5), argb(255, 255, 255, 255));  // below the mask's bounds

    // Mix shows the source through the coverage whatever its alpha; over lets it through.
    auto clear = PixelBuffer::make(8, 8);
    auto mixed = base->clone();
    drawImage(*mixed, *clear, {}, {.blend = Blend::mix, .mask = &m});
    EXPECT_EQ(mixed->at(1, 2), 0u);
    EXPECT_EQ(mixed->at(1, 1), argb(191, 191, 191, 191));
    auto over = base->clone();
    drawImage(*over, *clear, {}, {.mask = &m});
    EXPECT_EQ(over->at(1, 2), argb(255, 255, 255, 255));

    // Only the blue half is sampled, its edges repeated across the destination.
    auto part = base->clone();
    drawImage(*part, *src, {}, {.edge = Edge::clamp, .sourceArea = {4, 0, 4, 8}});
    EXPECT_EQ(part->at(0, 0), argb(255, 0, 0, 255));
    EXPECT_EQ(part->at(7, 7), argb(255, 0, 0, 255));
}

TEST(RasterImage, DegeneratePlacementsDrawNothing) {
    auto src = numbered(4, 4);
    auto dst = PixelBuffer::make(8, 8);
    for (const Placement& p :
         {Placement{0, 1, 0, 0}, Placement{1, NAN, 0, 0}, Placement{1, 1, INFINITY, 0}, Placement{1, 1, 1e12, 0}})
        drawImage(*dst, *src, p);
    drawImage(*dst, *src, {}, {.opacity = NAN});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) ASSERT_EQ(dst->at(x, y), 0u);
}

TEST(RasterImage, ExtremeScalesStayBounded) {
    auto src = PixelBuffer::make(300, 200);
    src->fill(argb(255, 10, 200, 30));
    for (double scale : {1e-6, 1e-3, 1e3, 1e6}) {
        auto dst = PixelBuffer::make(40, 30);
        drawImage(*dst, *src, {scale, scale, 5, 5}, {.edge = Edge::clamp});
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) ASSERT_EQ(dst->at(x, y), argb(255, 10, 200, 30)) << scale;
    }
}

TEST(RasterImage, RowBandsMatchOnePass) {
    auto src = numbered(37, 23);
    Mask m({2, 1, 40, 30});
    fillRoundedRect(m, {2, 1, 40, 30}, 9);
    auto whole = PixelBuffer::make(48, 36);
    auto bands = PixelBuffer::make(48, 36);
    const Placement p = Placement::mapping({3.5, 2, 30, 20}, {2, 1, 41.3, 31.7});
    const DrawOptions options{.opacity = 0.8f, .edge = Edge::clamp, .mask = &m};
    drawImage(*whole, *src, p, options);
    for (int y = 0; y < 36; y += 5) drawImage(*bands, *src, p, options, {y, y + 5});
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < 48; ++x) ASSERT_EQ(whole->at(x, y), bands->at(x, y)) << x << "," << y;
}

}  // namespace
}  // namespace cvl::raster
