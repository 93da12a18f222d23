#include "render/FrameRenderer.h"

#include "media/Yuv420.h"
#include "render/RenderPlanFixture.h"
#include "support/FrameNumberMedia.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

namespace cvl::test {
namespace {

using FrameRenderer::render;
using FrameRenderer::RenderOptions;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The expected value of a white background channel at pixel row y under the soft bottom edge of
// a shadow (edge at `edge`, Gaussian of `sigma`, opacity `alpha`).
double underEdge(int y, double edge, double sigma, double alpha) {
    const double coverage = 0.5 * std::erfc((y + 0.5 - edge) / (sigma * std::sqrt(2.0)));
    return 255 * (1 - alpha * coverage);
}

TEST(FrameRenderer, VideoShadowIsMovedDownAndBlurredByTheShadowSetting) {
    // 1920 x 1080 with padding 0.07: the video rectangle is 1651.2 x 928.8 at (134.4, 75.6). Without a
    // screen picture the frame is the background with the shadow.
    Project p = plainProject(1920, 1080);
    p.edit.background = Background::solid({1, 1, 1, 1});
    p.edit.padding = 0.07;
    p.edit.shadow = 0.6;
    auto frame = render(*makePlan(p, 1920, 1080), nullptr, nullptr, 0);
    const double offset = 0.012 * 1080 * 0.6;  // 7.776
    const double sigma = 0.022 * 1080 * 0.6;   // 14.256
    const double bottom = 1004.4 + offset;
    for (int y : {990, 1000, 1012, 1020, 1030, 1050}) {
        SCOPED_TRACE(y);
        EXPECT_NEAR(blue(frame->at(960, y)), underEdge(y, bottom, sigma, 0.33), 3);
    }
    // The top edge is moved down by the same offset, so less shows above the rectangle than below.
    EXPECT_NEAR(blue(frame->at(960, 75)),
                255 - 255 * 0.33 * 0.5 * std::erfc((83.376 - 75.5) / (sigma * std::sqrt(2.0))), 3);
    EXPECT_NEAR(blue(frame->at(960, 540)), 255 * (1 - 0.33), 2);

    p.edit.shadow = 0.01;
    frame = render(*makePlan(p, 1920, 1080), nullptr, nullptr, 0);
    EXPECT_EQ(frame->at(960, 1010), opaque(255, 255, 255));
    EXPECT_EQ(frame->at(960, 540), opaque(255, 255, 255));

    // Shadow 0.1 blurs with sigma 0.022 x 1080 x 0.3: the darkness spread below the edge sums to
    // what that sigma gives, about three times what 0.1 would give.
    p.edit.shadow = 0.1;
    frame = render(*makePlan(p, 1920, 1080), nullptr, nullptr, 0);
    double seen = 0, wide = 0, narrow = 0;
    for (int y = 1006; y < 1060; ++y) {
        seen += 255 - blue(frame->at(960, y));
        wide += 255 - underEdge(y, 1004.4 + 1.296, 0.022 * 1080 * 0.3, 0.055);
        narrow += 255 - underEdge(y, 1004.4 + 1.296, 0.022 * 1080 * 0.1, 0.055);
    }
    EXPECT_NEAR(seen, wide, 0.2 * wide);
    EXPECT_GT(seen, 2 * narrow);
}

TEST(FrameRenderer, CornersAreRoundedByAFractionOfTheShorterSide) {
    // A 1600 x 900 video filling a 1600 x 900 frame; 0.025 gives a radius of 22.5 pixels.
    Project p = plainProject(1600, 900);
    const auto screen = solidPicture(1600, 900, opaque(0, 255, 0));
    struct Case {
        double radius;
        bool rounded;
    };
    for (const Case c : {Case{0.025, true}, Case{-0.2, false}, Case{nan, false}, Case{0, false}}) {
        SCOPED_TRACE(c.radius);
        p.edit.cornerRadius = c.radius;
        const auto frame = render(*makePlan(p, 1600, 900), screen.get(), nullptr, 0);
        const std::uint32_t corner = c.rounded ? opaque(255, 0, 0) : opaque(0, 255, 0);
        EXPECT_EQ(frame->at(2, 2), corner);
        EXPECT_EQ(frame->at(1597, 897), corner);
        EXPECT_EQ(frame->at(1597, 2), corner);
        EXPECT_EQ(frame->at(9, 9), opaque(0, 255, 0));   // inside the arc (centre 19.1 px from its middle)
        EXPECT_EQ(frame->at(0, 30), opaque(0, 255, 0));  // the straight edge past the corner
        EXPECT_EQ(frame->at(30, 0), opaque(0, 255, 0));
    }
    // Radius 0.5 makes the short side a half circle: the middle of the left edge is still video,
    // a point 100 pixels down from the top-left corner is not.
    p.edit.cornerRadius = 0.9;
    const auto frame = render(*makePlan(p, 1600, 900), screen.get(), nullptr, 0);
    EXPECT_EQ(frame->at(1, 450), opaque(0, 255, 0));
    EXPECT_EQ(frame->at(1, 100), opaque(255, 0, 0));
}

TEST(FrameRenderer, ScreenFillsThePaddedRectangleWithAntialiasedEdges) {
    // 1920 x 1080 in 1280 x 720 with padding 0.07: 1100.8 x 619.2 at (89.6, 50.4).
    Project p = plainProject(1920, 1080);
    p.edit.padding = 0.07;
    const auto screen = solidPicture(1920, 1080, opaque(0, 255, 0));
    const auto frame = render(*makePlan(p, 1280, 720), screen.get(), nullptr, 0);
    EXPECT_EQ(frame->at(88, 360), opaque(255, 0, 0));
    EXPECT_NEAR(green(frame->at(89, 360)), 0.4 * 255, 3);  // 40 % of that pixel is video
    EXPECT_EQ(frame->at(90, 360), opaque(0, 255, 0));
    EXPECT_NEAR(green(frame->at(1190, 360)), 0.4 * 255, 3);
    EXPECT_EQ(frame->at(1191, 360), opaque(255, 0, 0));
    EXPECT_EQ(frame->at(640, 49), opaque(255, 0, 0));
    EXPECT_NEAR(green(frame->at(640, 50)), 0.6 * 255, 3);
    EXPECT_EQ(frame->at(640, 51), opaque(0, 255, 0));
    EXPECT_NEAR(green(frame->at(640, 669)), 0.6 * 255, 3);
    EXPECT_EQ(frame->at(640, 670), opaque(255, 0, 0));
}

// Intensity-weighted centre of the green channel over the whole frame.
raster::Point centroid(const PixelBuffer& frame) {
    double sx = 0, sy = 0, total = 0;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const double v = green(frame.at(x, y));
            sx += v * (x + 0.5);
            sy += v * (y + 0.5);
            total += v;
        }
    return {sx / total, sy / total};
}

TEST(FrameRenderer, ZoomWindowPutsAMarkedPixelWhereTheZoomPlacesIt) {
    // A 200 x 100 screen drawn into a 400 x 200 frame; one source pixel is lit.
    Project p = plainProject(200, 100);
    p.edit.background = Background::solid({0, 0, 0, 1});
    p.edit.zooms = {{UUID::random(), 0, 10, 2, {0.75, 0.25}, false, false}};
    const auto plan = makePlan(p, 400, 200);
    auto screen = solidPicture(200, 100, opaque(0, 0, 0));
    screen->pixels(30)[170] = opaque(0, 255, 0);

    // Fully zoomed: the window is (0.5, 0, 0.5, 0.5), so the pixel's centre (170.5, 30.5) lands on
    // (282, 122), the corner shared by four output pixels.
    auto frame = render(*plan, screen.get(), nullptr, 5);
    for (auto [x, y] : {std::pair{281, 121}, std::pair{282, 121}, std::pair{281, 122}, std::pair{282, 122}}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(green(frame->at(x, y)), 255 * 0.875 * 0.875, 4);
    }
    EXPECT_EQ(green(frame->at(270, 122)), 0);
    EXPECT_EQ(green(frame->at(282, 110)), 0);

    // While the zoom eases in, the pixel moves continuously: its drawn centre follows the mapping to
    // a small fraction of a pixel, frame after frame (no stepping to whole pixels).
    for (double t = 0.05; t < 0.7; t += 0.0625) {
        SCOPED_TRACE(t);
        const ZoomState z = plan->zoom().state(t);
        const double nx = z.center.x - 0.5 / z.scale, ny = z.center.y - 0.5 / z.scale;
        const double ex = 400 * (170.5 / 200 - nx) * z.scale, ey = 200 * (30.5 / 100 - ny) * z.scale;
        const raster::Point c = centroid(*render(*plan, screen.get(), nullptr, t));
        EXPECT_NEAR(c.x, ex, 0.05);
        EXPECT_NEAR(c.y, ey, 0.05);
    }
}

// Pictures the encoder cannot predict from each other cost it as much as new ones, so while a
// zoom holds, a follow camera's pan moves the frame by whole pixels: each frame is the one before
// shifted, pixel for pixel, and the screen lies under half a pixel from its exact place.
TEST(FrameRenderer, CameraPanUnderAHeldZoomShiftsTheFrameByWholePixels) {
    // A 320 x 200 screen of noise enlarged 2.5 times (zoom 2 into a 400 x 250 frame); the pointer
    // crosses the screen slowly, and the camera follows it by about half a pixel per frame.
    Project p = plainProject(320, 200);
    p.meta.cursor = {{0, 0.3, 0.35}, {20, 0.7, 0.6}};
    p.edit.zooms = {{UUID::random(), 0, 20, 2, {0.5, 0.5}, true, false}};
    const auto plan = makePlan(p, 400, 250);
    auto noise = PixelBuffer::make(320, 200);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x)
            noise->pixels(y)[x] = 0xFF000000u | (std::uint32_t(x * 7 + y * 13) * 2654435761u >> 8);
    auto dot = solidPicture(320, 200, opaque(0, 0, 0));
    dot->pixels(100)[160] = opaque(0, 255, 0);

    int moved = 0;
    for (double t : {2.0, 5.5, 9.0, 14.3}) {
        SCOPED_TRACE(t);
        const double next = t + 1.0 / 30;
        ASSERT_TRUE(plan->zoom().holds(t) && plan->zoom().holds(next));
        const auto a = render(*plan, noise.get(), nullptr, t);
        const auto b = render(*plan, noise.get(), nullptr, next);
        // The shift that explains b from a, looked for among whole pixels.
        constexpr int reach = 3, margin = reach + 2;
        auto differing = [&](int dx, int dy) {
            int n = 0;
            for (int y = margin; y < 250 - margin; ++y)
                for (int x = margin; x < 400 - margin; ++x) n += b->at(x, y) != a->at(x + dx, y + dy);
            return n;
        };
        int best = 1 << 30;
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx)
                if (const int n = differing(dx, dy); n < best) {
                    best = n;
                    moved += (dx != 0 || dy != 0) && n == 0;
                }
        EXPECT_EQ(best, 0);

        // Where the lit source pixel's centre should be drawn, and where it is.
        const ZoomState z = plan->zoom().state(t);
        const double nx = z.center.x - 0.5 / z.scale, ny = z.center.y - 0.5 / z.scale;
        const raster::Point c = centroid(*render(*plan, dot.get(), nullptr, t));
        EXPECT_NEAR(c.x, 400 * (160.5 / 320 - nx) * z.scale, 0.5);
        EXPECT_NEAR(c.y, 250 * (100.5 / 200 - ny) * z.scale, 0.5);
    }
    EXPECT_GE(moved, 2) << "the camera hardly moved; the case shows nothing";
}

TEST(FrameRenderer, ReducedScreenIsFilteredNotAliased) {
    // One-pixel black and white columns reduced 2.25 times: every output pixel is a mid grey, where
    // point sampling would give bands of black and white.
    Project p = plainProject(900, 450);
    auto screen = PixelBuffer::make(900, 450);
    for (int y = 0; y < 450; ++y)
        for (int x = 0; x < 900; ++x) screen->pixels(y)[x] = x % 2 ? opaque(255, 255, 255) : opaque(0, 0, 0);
    const auto frame = render(*makePlan(p, 400, 200), screen.get(), nullptr, 0);
    // (The outermost columns lean towards their edge pixel, which the clamped edge repeats.)
    for (int x = 1; x < 399; ++x) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(green(frame->at(x, 100)), 127.5, 20);
    }
}

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};

// The bounding box of the arrow's dark body on a green screen.
Box darkBox(const PixelBuffer& frame) {
    Box b;
    for (int y = 0; y < frame.height(); ++y)
        for (int x = 0; x < frame.width(); ++x) {
            const std::uint32_t v = frame.at(x, y);
            if (green(v) < 70 && red(v) < 70) {
                b.left = std::min(b.left, x);
                b.top = std::min(b.top, y);
                b.right = std::max(b.right, x + 1);
                b.bottom = std::max(b.bottom, y + 1);
            }
        }
    return b;
}

TEST(FrameRenderer, ArrowTipSitsOnThePointerAndItsSizeIsK) {
    Project p = plainProject(1000, 1000);
    p.edit.showCursor = true;
    p.edit.cursorSmoothing = 0;
    p.meta.cursor = {{0, 0.3, 0.4}, {10, 0.3, 0.4}};
    const auto screen = solidPicture(1000, 1000, opaque(0, 255, 0));
    struct Case {
        double cursorSize;
        double zoom;
        double tipX, tipY, k;
    };
    // k = 1000 x 0.028 x size x zoom; the dark body spans k from the tip down and 129/204 k across.
    // At zoom 2 centred on the pointer, the pointer is in the middle of the frame.
    for (const Case c : {Case{4, 1, 300, 400, 112}, Case{10, 1, 300, 400, 112}, Case{2, 1, 300, 400, 56},
                         Case{0.1, 1, 300, 400, 11.2}, Case{4, 2, 500, 500, 224}}) {
        SCOPED_TRACE(testing::Message() << c.cursorSize << " at zoom " << c.zoom);
        p.edit.cursorSize = c.cursorSize;
        p.edit.zooms.clear();
        if (c.zoom > 1) p.edit.zooms = {{UUID::random(), 0, 10, c.zoom, {0.3, 0.4}, false, false}};
        const auto frame = render(*makePlan(p, 1000, 1000), screen.get(), nullptr, 5);
        const Box b = darkBox(*frame);
        EXPECT_NEAR(b.left, c.tipX, 1.5);
        EXPECT_NEAR(b.top, c.tipY, 1.5);
        EXPECT_NEAR(b.bottom - b.top, c.k, 2);
        EXPECT_NEAR(b.right - b.left, c.k * 129 / 204, 2);
    }
}

TEST(FrameRenderer, LargeArrowStaysSharp) {
    // k = 672, more than three times the arrow picture: the step from the white rim to the dark
    // body along the arrow's left edge is still made mostly between two neighbouring pixels
    // (an enlarged picture would spread it over three or more).
    Project p = plainProject(1000, 1000);
    p.edit.showCursor = true;
    p.edit.cursorSmoothing = 0;
    p.edit.cursorSize = 4;
    p.meta.cursor = {{0, 0.5, 0.5}, {10, 0.5, 0.5}};
    p.edit.zooms = {{UUID::random(), 0, 10, 6, {0.5, 0.5}, false, false}};
    const auto screen = solidPicture(1000, 1000, opaque(0, 255, 0));
    const auto frame = render(*makePlan(p, 1000, 1000), screen.get(), nullptr, 5);
    for (int y : {600, 700, 800}) {
        SCOPED_TRACE(y);
        int steepest = 0;
        for (int x = 470; x < 520; ++x) steepest = std::max(steepest, red(frame->at(x, y)) - red(frame->at(x + 1, y)));
        EXPECT_GT(steepest, 140);
        EXPECT_GT(red(frame->at(480, y)), 225);  // the rim, 16 x 3.3 pixels wide
        EXPECT_LT(red(frame->at(510, y)), 40);   // the body
    }
}

TEST(FrameRenderer, ArrowIsCutOffAtTheVideoRectangle) {
    Project p = plainProject(1000, 1000);
    p.edit.padding = 0.1;  // video rectangle 800 x 800 at (100, 100)
    p.edit.showCursor = true;
    p.edit.cursorSmoothing = 0;
    p.edit.cursorSize = 4;
    p.meta.cursor = {{0, 0.99, 0.5}, {10, 0.99, 0.5}};
    const auto screen = solidPicture(1000, 1000, opaque(0, 255, 0));
    const auto frame = render(*makePlan(p, 1000, 1000), screen.get(), nullptr, 5);
    const Box b = darkBox(*frame);
    EXPECT_NEAR(b.left, 892, 1.5);
    EXPECT_EQ(b.right, 900);
    EXPECT_EQ(frame->at(905, 520), opaque(255, 0, 0));
}

TEST(FrameRenderer, RipplesGrowAndFadeOverHalfASecond) {
    // k = 112; the click at the middle of a black screen, the pointer far away in a corner.
    Project p = plainProject(1000, 1000);
    p.edit.showCursor = true;
    p.edit.cursorSmoothing = 0;
    p.edit.cursorSize = 4;
    p.meta.cursor = {{0, 0.95, 0.95}, {10, 0.95, 0.95}};
    p.meta.clicks = {{UUID::random(), 2, 0.5, 0.5, false}};
    const auto screen = solidPicture(1000, 1000, opaque(0, 0, 0));
    const auto plan = makePlan(p, 1000, 1000);
    struct Case {
        double age;
        double diameter;  // 0.5 k at age 0, 1.4 k at 0.25 s
        double opacity;
    };
    for (const Case c : {Case{0, 56, 1}, Case{0.25, 156.8, 0.5}}) {
        SCOPED_TRACE(c.age);
        const auto frame = render(*plan, screen.get(), nullptr, 2 + c.age);
        const double scale = c.diameter / 256;
        // The violet stroke (radius 101...119 of 128, alpha 0.9) at its outer half, and nothing
        // beyond its outer edge.
        const int onStroke = int(std::lround(500 - 114 * scale));
        EXPECT_NEAR(blue(frame->at(onStroke, 500)), 0.9 * 255 * c.opacity, 14);
        EXPECT_NEAR(red(frame->at(onStroke, 500)), 0.45 * 0.9 * 255 * c.opacity, 10);
        EXPECT_LT(blue(frame->at(int(500 - 119 * scale - 3), 500)), 6);
        // The faint fill inside.
        EXPECT_NEAR(blue(frame->at(500, 500)), 0.18 * 255 * c.opacity, 4);
    }
    for (double t : {1.99, 2.5, 2.7}) {
        SCOPED_TRACE(t);
        const auto frame = render(*plan, screen.get(), nullptr, t);
        EXPECT_EQ(frame->at(500, 500), opaque(0, 0, 0));
        EXPECT_EQ(frame->at(440, 500), opaque(0, 0, 0));
    }
    // Ripples need the pointer: without a position nothing is drawn.
    p.edit.showCursor = false;
    EXPECT_EQ(render(*makePlan(p, 1000, 1000), screen.get(), nullptr, 2)->at(500, 500), opaque(0, 0, 0));
}

// A 1280 x 720 webcam picture: the outer strips magenta, the centred square blue on the left half
// and yellow on the right.
std::shared_ptr<PixelBuffer> webcamPicture() {
    auto w = PixelBuffer::make(1280, 720);
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            w->pixels(y)[x] = x < 280 || x >= 1000 ? opaque(255, 0, 255)
                              : x < 640            ? opaque(0, 0, 255)
                                                   : opaque(255, 255, 0);
    return w;
}

TEST(FrameRenderer, WebcamBubbleShowsTheCentredSquareMirroredWithARimAndShadow) {
    // 1920 x 1080, bottom right, size 0.24: the bubble's square is 259.2 at (1623, 783), so its
    // centre is (1752.6, 912.6) and its radius 129.6; the rim reaches 134.1.
    Project p = plainProject(1920, 1080);
    p.edit.background = Background::solid({0.5, 0.5, 0.5, 1});
    p.edit.padding = 0.07;
    p.edit.showWebcam = true;
    const auto screen = solidPicture(1920, 1080, opaque(0, 255, 0));
    const auto cam = webcamPicture();
    for (bool mirrored : {false, true}) {
        SCOPED_TRACE(mirrored);
        p.meta.webcamMirrored = mirrored;
        const auto frame = render(*makePlan(p, 1920, 1080), screen.get(), cam.get(), 0);
        const std::uint32_t left = mirrored ? opaque(255, 255, 0) : opaque(0, 0, 255);
        const std::uint32_t right = mirrored ? opaque(0, 0, 255) : opaque(255, 255, 0);
        EXPECT_EQ(frame->at(1752 - 65, 912), left);
        EXPECT_EQ(frame->at(1752 + 65, 912), right);
        EXPECT_EQ(frame->at(1752 - 120, 912), left);  // no magenta: only the centred square shows
        EXPECT_EQ(frame->at(1752 + 120, 912), right);
        EXPECT_EQ(frame->at(1752 - 30, 912 - 115), left);
        // The white rim just outside the bubble.
        EXPECT_EQ(frame->at(1752 + 131, 912), opaque(255, 255, 255));
        EXPECT_EQ(frame->at(1752, 912 + 131), opaque(255, 255, 255));
        // The shadow lies below: darker under the bubble than beside it, and the background far
        // away is untouched.
        const int below = green(frame->at(1752, 912 + 141));
        const int beside = green(frame->at(1752 + 141, 912));
        EXPECT_LT(below, beside - 4);
        EXPECT_LT(beside, 128);
        EXPECT_EQ(frame->at(1900, 40), opaque(128, 128, 128));
    }

    // Without the setting there is no bubble: the screen shows there.
    p.edit.showWebcam = false;
    EXPECT_EQ(render(*makePlan(p, 1920, 1080), screen.get(), cam.get(), 0)->at(1752, 912), opaque(0, 255, 0));
}

TEST(FrameRenderer, WithoutAScreenPictureOnlyTheBackgroundAndShadowAreDrawn) {
    Project p = plainProject(1920, 1080);
    p.edit.shadow = 0.6;
    p.edit.padding = 0.07;
    p.edit.showWebcam = true;
    p.edit.showCursor = true;
    p.meta.cursor = {{0, 0.5, 0.5}};
    const auto cam = webcamPicture();
    const auto plan = makePlan(p, 1920, 1080);
    const auto withWebcam = render(*plan, nullptr, cam.get(), 0);
    const auto plain = render(*plan, nullptr, nullptr, 0);
    ASSERT_EQ(std::memcmp(withWebcam->data(), plain->data(), std::size_t(plain->stride()) * 1080), 0);
    EXPECT_EQ(withWebcam->at(1752, 912), opaque(171, 0, 0));  // background with the shadow over it
    EXPECT_EQ(withWebcam->at(10, 10), opaque(255, 0, 0));
}

TEST(FrameRenderer, BackgroundsFromPresetsColoursAndPictures) {
    Project p = plainProject(640, 360);
    p.edit.padding = 0.1;
    auto corner = [&](const Background& bg) {
        p.edit.background = bg;
        const auto frame = render(*makePlan(p, 640, 360), nullptr, nullptr, 0);
        return std::pair{frame->at(0, 0), frame->at(639, 359)};
    };
    auto rgb = [](const RGBA& c) {
        return opaque(std::uint8_t(std::lround(c.r * 255)), std::uint8_t(std::lround(c.g * 255)),
                      std::uint8_t(std::lround(c.b * 255)));
    };
    auto near = [](std::uint32_t a, std::uint32_t b) {
        return std::abs(red(a) - red(b)) <= 3 && std::abs(green(a) - green(b)) <= 3 &&
               std::abs(blue(a) - blue(b)) <= 3 && alpha(a) == alpha(b);
    };
    const Gradients::Preset& sunset = Gradients::all[1];
    const Gradients::Preset& ocean = Gradients::all[0];
    auto [a, b] = corner(Background::gradient(9));
    EXPECT_TRUE(near(a, rgb(sunset.a))) << std::hex << a;
    EXPECT_TRUE(near(b, rgb(sunset.b))) << std::hex << b;
    std::tie(a, b) = corner(Background::gradient(-1));
    EXPECT_TRUE(near(a, rgb(Gradients::all[7].a))) << std::hex << a;

    // A solid colour is drawn opaque whatever its stored alpha.
    std::tie(a, b) = corner(Background::solid({0.2, 0.4, 0.6, 0.2}));
    EXPECT_EQ(a, opaque(51, 102, 153));

    // A picture background without a readable picture falls back to "Ocean".
    std::tie(a, b) = corner(Background::image("missing.png"));
    EXPECT_TRUE(near(a, rgb(ocean.a))) << std::hex << a;
    EXPECT_TRUE(near(b, rgb(ocean.b))) << std::hex << b;
}

TEST(FrameRenderer, BackgroundPictureCoversTheFrameCentred) {
    // 1000 x 500 on 1920 x 1080: scaled by 2.16 to 2160 x 1080 and moved 120 pixels left. The
    // picture's first 100 columns are green (to x = 96 in the frame), then red up to its middle
    // (x = 960), then blue.
    TempFolder folder;
    writePicture(folder / "wide.ppm", 1000, 500, [](int x) {
        return x < 100 ? opaque(0, 255, 0) : x < 500 ? opaque(255, 0, 0) : opaque(0, 0, 255);
    });
    Project p = plainProject(1920, 1080);
    p.edit.background = Background::image("wide.ppm");
    const auto frame = render(*makePlan(p, 1920, 1080, 1, std::nullopt, folder.path()), nullptr, nullptr, 0);
    EXPECT_EQ(frame->at(92, 5), opaque(0, 255, 0));
    EXPECT_EQ(frame->at(100, 5), opaque(255, 0, 0));
    EXPECT_EQ(frame->at(955, 1075), opaque(255, 0, 0));
    EXPECT_EQ(frame->at(965, 1075), opaque(0, 0, 255));
    EXPECT_EQ(frame->at(1919, 1079), opaque(0, 0, 255));
}

TEST(FrameRenderer, OrientTurnsPicturesUpright) {
    // A 3 x 2 picture whose pixel (x, y) holds 10 y + x.
    auto stored = PixelBuffer::make(3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) stored->pixels(y)[x] = 0xFF000000u | std::uint32_t(10 * y + x);
    const std::shared_ptr<const PixelBuffer> in = stored;
    auto rows = [](const PixelBuffer& b) {
        std::vector<std::vector<int>> r(std::size_t(b.height()));
        for (int y = 0; y < b.height(); ++y)
            for (int x = 0; x < b.width(); ++x) r[std::size_t(y)].push_back(int(b.at(x, y) & 0xFF));
        return r;
    };
    using Rows = std::vector<std::vector<int>>;
    EXPECT_EQ(FrameRenderer::orient(in, 1), in);
    EXPECT_EQ(FrameRenderer::orient(in, 0), in);
    EXPECT_EQ(FrameRenderer::orient(in, -3), in);
    // 6: stored a quarter turn anticlockwise; shown turned clockwise, the stored left column
    // becomes the top row.
    EXPECT_EQ(rows(*FrameRenderer::orient(in, 6)), (Rows{{10, 0}, {11, 1}, {12, 2}}));
    EXPECT_EQ(rows(*FrameRenderer::orient(in, 8)), (Rows{{2, 12}, {1, 11}, {0, 10}}));
    EXPECT_EQ(rows(*FrameRenderer::orient(in, 12)), rows(*FrameRenderer::orient(in, 8)));
    EXPECT_EQ(rows(*FrameRenderer::orient(in, 3)), (Rows{{12, 11, 10}, {2, 1, 0}}));
    EXPECT_EQ(rows(*FrameRenderer::orient(in, 2)), (Rows{{2, 1, 0}, {12, 11, 10}}));
    EXPECT_EQ(rows(*FrameRenderer::orient(in, 5)), (Rows{{0, 10}, {1, 11}, {2, 12}}));
}

TEST(FrameRenderer, ThreadCountDoesNotChangeTheFrame) {
    Project p;
    p.meta.width = 1440;
    p.meta.height = 900;
    for (int i = 0; i <= 100; ++i) p.meta.cursor.push_back({i / 10.0, 0.2 + i * 0.005, 0.3 + i * 0.003});
    p.meta.clicks = {{UUID::random(), 4.8, 0.4, 0.4, false}, {UUID::random(), 4.9, 0.45, 0.42, true}};
    p.edit.zooms = {{UUID::random(), 3, 8, 2.5, {0.5, 0.5}, true, true}};
    auto screen = PixelBuffer::make(1440, 900);
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 1440; ++x)
            screen->pixels(y)[x] = 0xFF000000u | std::uint32_t(x * 7 + y * 13) * 2654435761u >> 8;
    auto cam = webcamPicture();
    const auto plan = makePlan(p, 1280, 720);
    for (double t : {1.0, 3.4, 5.0}) {
        SCOPED_TRACE(t);
        const auto one = render(*plan, screen.get(), cam.get(), t, RenderOptions{1});
        const auto many = render(*plan, screen.get(), cam.get(), t, RenderOptions{8});
        EXPECT_EQ(std::memcmp(one->data(), many->data(), std::size_t(one->stride()) * 720), 0);
    }
}

// When nothing moves, the next frame is the same picture to its last bit, whatever the look draws:
// the pointer, the camera of a follow zoom and the zoom itself come to rest, not ever closer to it.
TEST(FrameRenderer, FramesWithNothingMovingAreIdentical) {
    Project p;  // the default look: gradient, padding, corners, shadow, pointer, ripples, webcam
    p.meta.width = 1440;
    p.meta.height = 900;
    p.meta.cursor = {{0, 0.2, 0.3}, {1, 0.6, 0.55}, {30, 0.6, 0.55}};
    p.meta.clicks = {{UUID::random(), 0.9, 0.58, 0.5, false}};
    p.edit.zooms = {{UUID::random(), 0.5, 30, 2, {0.5, 0.5}, true, true}};
    auto screen = PixelBuffer::make(1440, 900);
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 1440; ++x)
            screen->pixels(y)[x] = 0xFF000000u | (std::uint32_t(x * 7 + y * 13) * 2654435761u >> 8);
    const auto cam = webcamPicture();
    const auto plan = makePlan(p, 1280, 720);
    // Rows that differ between the frame at t and the next one at 30 frames per second.
    auto changedRows = [&](double t) {
        const auto a = render(*plan, screen.get(), cam.get(), t);
        const auto b = render(*plan, screen.get(), cam.get(), t + 1.0 / 30);
        int differing = 0;
        for (int y = 0; y < 720; ++y) differing += std::memcmp(a->row(y), b->row(y), 1280 * 4) != 0;
        return differing;
    };
    // The pointer stops at 1 s; at 2 s the slower camera still visibly follows it.
    EXPECT_GT(changedRows(2), 100);
    for (double t : {5.0, 6.0, 9.0, 20.0}) EXPECT_EQ(changedRows(t), 0) << t;
}

// The compositor hands renderInto recycled buffers without clearing them: every pixel must be
// drawn, whatever the look, with or without a screen picture, zoomed or not.
TEST(FrameRenderer, RenderIntoReplacesEverythingTheBufferHeld) {
    Project styled;
    styled.meta.width = 1440;
    styled.meta.height = 900;
    styled.meta.cursor = {{0, 0.3, 0.3}, {10, 0.7, 0.6}};
    styled.meta.clicks = {{UUID::random(), 4.8, 0.4, 0.4, false}};
    styled.edit.zooms = {{UUID::random(), 3, 8, 2.5, {0.5, 0.5}, true, true}};
    Project plain = styled;
    plain.edit.padding = 0;
    plain.edit.cornerRadius = 0;
    plain.edit.shadow = 0;
    plain.edit.showWebcam = false;
    const auto screen = solidPicture(1440, 900, opaque(20, 200, 90));
    const auto cam = webcamPicture();
    struct Case {
        const char* name;
        const Project& project;
        bool withScreen;
    };
    for (const Case& c : {Case{"styled", styled, true}, Case{"plain", plain, true}, Case{"no screen", styled, false}}) {
        const auto plan = makePlan(c.project, 1280, 720);
        for (double t : {1.0, 4.9, 5.5}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(t));
            const PixelBuffer* source = c.withScreen ? screen.get() : nullptr;
            const auto clean = render(*plan, source, cam.get(), t);
            auto dirty = PixelBuffer::make(1280, 720);
            dirty->fill(0x7F13579Bu);
            FrameRenderer::renderInto(*dirty, *plan, source, cam.get(), t);
            int differing = 0;
            for (int y = 0; y < 720; ++y)
                differing += std::memcmp(clean->row(y), dirty->row(y), 1280 * 4) != 0;
            EXPECT_EQ(differing, 0);
        }
    }
}

// The rows of one plane in which two 4:2:0 frames of one size differ.
int differingRows(const PixelBuffer& a, const PixelBuffer& b, int plane) {
    int differing = 0;
    for (int y = 0; y < a.planeHeight(plane); ++y)
        differing += std::memcmp(a.plane(plane) + y * a.planeStride(plane), b.plane(plane) + y * b.planeStride(plane),
                                 std::size_t(a.planeWidth(plane))) != 0;
    return differing;
}

// A frame kept as 4:2:0 is drawn band by band into scratch rows and converted there, and where
// nothing covers the background its samples come from a copy kept in 4:2:0: it must be exactly the
// BGRA frame converted whole, at even and odd sizes (a last band of odd height), with the webcam's
// bubble, shadow and rim across band edges, over the screen or beside it in the same rows (a wide
// frame), on one thread or many, into a recycled buffer whose old samples must all go.
TEST(FrameRenderer, FrameKeptAs420IsTheBgraFrameConverted) {
    Project p;
    p.meta.width = 1440;
    p.meta.height = 900;
    p.meta.cursor = {{0, 0.3, 0.3}, {10, 0.7, 0.6}};
    p.meta.clicks = {{UUID::random(), 4.8, 0.4, 0.4, false}};
    p.edit.zooms = {{UUID::random(), 3, 8, 2.5, {0.5, 0.5}, true, true}};
    auto screen = PixelBuffer::make(1440, 900);
    for (int y = 0; y < 900; ++y)
        for (int x = 0; x < 1440; ++x)
            screen->pixels(y)[x] = 0xFF000000u | (std::uint32_t(x * 7 + y * 13) * 2654435761u >> 8);
    const auto cam = webcamPicture();
    for (const auto& [w, h, padding] : {std::tuple{1280, 720, 0.07}, std::tuple{641, 361, 0.07}, std::tuple{1281, 361, 0.07}}) {
        p.edit.padding = padding;
        const auto plan = makePlan(p, w, h);
        for (const auto& [t, threads] : {std::pair{1.0, 1u}, std::pair{4.9, 8u}}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " padding " + std::to_string(padding) + " at " +
                         std::to_string(t));
            const auto bgra = render(*plan, screen.get(), cam.get(), t, RenderOptions{threads});
            auto expected = PixelBuffer::make(w, h, PixelFormat::yuv420);
            bgraToYuv420(*bgra, 0, h, *expected);
            auto frame = PixelBuffer::make(w, h, PixelFormat::yuv420);
            for (int i = 0; i < 3; ++i)
                std::memset(frame->plane(i), 0x5A, std::size_t(frame->planeStride(i)) * frame->planeHeight(i));
            FrameRenderer::renderInto(*frame, *plan, screen.get(), cam.get(), t, RenderOptions{threads});
            for (int i = 0; i < 3; ++i) EXPECT_EQ(differingRows(*frame, *expected, i), 0) << "plane " << i;
        }
    }
}

// The screen is shown as it is only where it alone fills a rectangle of whole chroma samples:
// anything drawn over it or under its edges, a zoom, a turn or an odd position rules it out.
TEST(FrameRenderer, AScreenIsShownAsItIsOnlyWhereItAloneFillsWholeChromaSamples) {
    const PixelSize stored{2880, 1800};
    const struct {
        const char* name;
        double width, height;
        std::function<void(Project&)> change;
        double at;
        PixelRect area;
    } cases[] = {
        {"4K, pillar-boxed", 3840, 2160, [](Project&) {}, 1, {192, 0, 3456, 2160}},
        {"1080p", 1920, 1080, [](Project&) {}, 1, {96, 0, 1728, 1080}},
        {"a shadow, kept in the background", 1920, 1080, [](Project& p) { p.edit.shadow = 0.6; }, 1, {96, 0, 1728, 1080}},
        {"an odd position", 1922, 1080, [](Project&) {}, 1, {}},
        {"a rectangle of fractions of pixels", 1920, 1080, [](Project& p) { p.edit.padding = 0.07; }, 1, {}},
        {"round corners", 1920, 1080, [](Project& p) { p.edit.cornerRadius = 0.02; }, 1, {}},
        {"a pointer", 1920, 1080, [](Project& p) { p.edit.showCursor = true; }, 1, {}},
        {"a pointer hidden", 1920, 1080, [](Project& p) { p.edit.showCursor = false; p.edit.clickRipple = true; }, 1,
         {96, 0, 1728, 1080}},
        {"under a zoom", 1920, 1080,
         [](Project& p) { p.edit.zooms = {{UUID::random(), 3, 8, 2, {0.5, 0.5}, false, true}}; }, 5, {}},
        {"outside the zoom", 1920, 1080,
         [](Project& p) { p.edit.zooms = {{UUID::random(), 3, 8, 2, {0.5, 0.5}, false, true}}; }, 1,
         {96, 0, 1728, 1080}},
        {"turned", 1920, 1080, [](Project& p) { p.meta.orientation = 3; }, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project p = plainProject(2880, 1800);
        p.meta.duration = 10;
        p.meta.cursor = {{0, 0.3, 0.3}, {10, 0.7, 0.6}};
        p.meta.clicks = {{UUID::random(), 0.8, 0.4, 0.4, false}};
        c.change(p);
        EXPECT_EQ(FrameRenderer::plainScreenArea(*makePlan(p, c.width, c.height), c.at, stored), c.area);
    }
    // A webcam track drawn in its bubble.
    Project p = plainProject(2880, 1800);
    p.edit.showWebcam = true;
    EXPECT_TRUE(FrameRenderer::plainScreenArea(*makePlan(p, 1920, 1080, 1, 2), 1, stored).isEmpty());
    EXPECT_FALSE(FrameRenderer::plainScreenArea(*makePlan(p, 1920, 1080, 1, std::nullopt), 1, stored).isEmpty());
}

// Such a frame is the frame renderInto draws from a picture of the rectangle's size, sample for
// sample, when the fill writes that picture: the background around it (a gradient with the shadow,
// which 4:2:0 chroma rows and columns at the rectangle's edges must not mix up) is the same.
TEST(FrameRenderer, AScreenShownAsItIsLiesOnTheBackgroundRenderIntoDraws) {
    for (const auto& [w, h] : {std::pair{640, 360}, std::pair{480, 480}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Project p = plainProject(320, 200);
        p.edit.background = Background::gradient(3);
        p.edit.shadow = 0.8;
        const auto plan = makePlan(p, w, h);
        const PixelSize stored{320, 200};
        const PixelRect area = FrameRenderer::plainScreenArea(*plan, 1, stored);
        ASSERT_FALSE(area.isEmpty());
        auto screen = PixelBuffer::make(area.width, area.height);
        for (int y = 0; y < area.height; ++y)
            for (int x = 0; x < area.width; ++x)
                screen->pixels(y)[x] = 0xFF000000u | (std::uint32_t(x * 7 + y * 13) * 2654435761u >> 8);
        auto expected = PixelBuffer::make(w, h, PixelFormat::yuv420);
        FrameRenderer::renderInto(*expected, *plan, screen.get(), nullptr, 1, {}, {320, 200});
        auto frame = PixelBuffer::make(w, h, PixelFormat::yuv420);
        for (int i = 0; i < 3; ++i)
            std::memset(frame->plane(i), 0x5A, std::size_t(frame->planeStride(i)) * frame->planeHeight(i));
        int fills = 0;
        FrameRenderer::renderPlainInto(*frame, *plan, stored, area, [&](PixelBuffer& out, const PixelRect& at) {
            ++fills;
            EXPECT_EQ(at, area);
            auto band = PixelBuffer::make(w, at.height);
            for (int y = 0; y < at.height; ++y) std::memcpy(band->pixels(y) + at.x, screen->pixels(y), std::size_t(at.width) * 4);
            bgraToYuv420(*band, at.y, at.bottom(), out, at.x, at.right());
        });
        EXPECT_EQ(fills, 1);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(differingRows(*frame, *expected, i), 0) << "plane " << i;
    }
}

// A picture of `w` x `h` whose pixels come back from 4:2:0 as they were (null if the rounding
// never settles): a pattern taken through 4:2:0 and back until it stays. What a frame blends over
// a screen scaled straight into 4:2:0 goes through BGRA that way, so with such a picture it must
// be exactly what renderInto draws from the picture itself.
std::shared_ptr<PixelBuffer> pictureThrough420(int w, int h) {
    auto pattern = PixelBuffer::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pattern->pixels(y)[x] = opaque(std::uint8_t(40 + (x * 3 + y) % 170), std::uint8_t(60 + (x + y * 5) % 150),
                                           std::uint8_t(30 + ((x / 7) * 31 + (y / 5) * 17) % 190));
    auto planes = PixelBuffer::make(w, h, PixelFormat::yuv420);
    auto picture = PixelBuffer::make(w, h);
    for (int round = 0; round < 32; ++round) {
        bgraToYuv420(*pattern, 0, h, *planes);
        yuv420ToBgra(*planes, 0, h, 0, w, picture->pixels(0), picture->stride());
        bool same = true;
        for (int y = 0; y < h && same; ++y) same = std::memcmp(picture->row(y), pattern->row(y), std::size_t(w) * 4) == 0;
        if (same) return picture;
        std::swap(pattern, picture);
    }
    return nullptr;
}

// A default look (rounded corners, shadow, pointer with a click's ripple, the webcam bubble over
// the screen's corner) drawn over a screen scaled straight into a 4:2:0 frame is the frame
// renderInto draws from the same screen picture, sample for sample: the base around it, the
// corners, the pointer and the ripple over its edge, the bubble and its shadow over it. Where the
// video rectangle lies on odd pixels the screen moves by one onto whole chroma samples and its
// edge repeats over the pixel it leaves; the same picture moved so is what renderInto must match.
TEST(FrameRenderer, TheLookOverAScreenScaledStraightInto420IsWhatRenderIntoDraws) {
    const struct {
        const char* name;
        int width, height;
        PixelSize stored;
        int shiftX, shiftY;  // the area's position minus renderInto's
    } cases[] = {
        {"even", 768, 432, {576, 360}, 0, 0},
        {"odd rows", 640, 360, {480, 300}, 0, 1},
        {"odd columns", 700, 400, {400, 260}, 1, 0},
        {"odd both ways", 642, 362, {480, 300}, 1, 1},
    };
    const auto cam = webcamPicture();
    for (const auto& c : cases) {
        Project p;
        p.meta.width = c.stored.width;
        p.meta.height = c.stored.height;
        p.meta.duration = 10;
        p.meta.cursor = {{0, 0.2, 0.3}, {10, 0.99, 0.9}};
        p.meta.clicks = {{UUID::random(), 4.8, 0.5, 0.5, false}, {UUID::random(), 5.8, 0.02, 0.98, false}};
        p.edit.showWebcam = true;
        p.edit.webcamSize = 0.3;
        const auto plan = makePlan(p, c.width, c.height);
        for (double t : {1.0, 5.0, 6.0, 9.9}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(t));
            const PixelRect area = FrameRenderer::screenArea420(*plan, t, c.stored);
            ASSERT_FALSE(area.isEmpty());
            const auto picture = pictureThrough420(area.width, area.height);
            ASSERT_NE(picture, nullptr);
            // renderInto copies its picture at the area moved back; the edge it leaves repeats.
            auto moved = PixelBuffer::make(area.width, area.height);
            for (int y = 0; y < area.height; ++y)
                for (int x = 0; x < area.width; ++x)
                    moved->pixels(y)[x] = picture->pixels(std::clamp(y - c.shiftY, 0, area.height - 1))
                                                        [std::clamp(x - c.shiftX, 0, area.width - 1)];
            auto expected = PixelBuffer::make(c.width, c.height, PixelFormat::yuv420);
            FrameRenderer::renderInto(*expected, *plan, moved.get(), cam.get(), t, {},
                                      {double(c.stored.width), double(c.stored.height)});
            auto frame = PixelBuffer::make(c.width, c.height, PixelFormat::yuv420);
            for (int i = 0; i < 3; ++i)
                std::memset(frame->plane(i), 0x5A, std::size_t(frame->planeStride(i)) * frame->planeHeight(i));
            int fills = 0;
            FrameRenderer::renderOverScreenInto(
                *frame, *plan, cam.get(), t, c.stored, area,
                [&](PixelBuffer& out, const PixelRect& at) {
                    ++fills;
                    EXPECT_EQ(at, area);
                    auto band = PixelBuffer::make(c.width, at.height);
                    for (int y = 0; y < at.height; ++y)
                        std::memcpy(band->pixels(y) + at.x, picture->pixels(y), std::size_t(at.width) * 4);
                    bgraToYuv420(*band, at.y, at.bottom(), out, at.x, at.right());
                },
                RenderOptions{t < 5 ? 1u : 4u});
            EXPECT_EQ(fills, 1);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(differingRows(*frame, *expected, i), 0) << "plane " << i;
        }
    }
}

TEST(FrameRenderer, OnePlanDrawsTheSameFramesFromSeveralThreadsAtOnce) {
    // Several compositors may share a plan; its per-plan layers are made by whichever asks first.
    Project p;
    p.meta.width = 640;
    p.meta.height = 400;
    p.meta.cursor = {{0, 0.4, 0.4}, {4, 0.6, 0.5}};
    p.meta.clicks = {{UUID::random(), 1.9, 0.5, 0.5, false}};
    const auto screen = solidPicture(640, 400, opaque(20, 200, 90));
    const auto cam = webcamPicture();
    const auto reference = render(*makePlan(p, 640, 360), screen.get(), cam.get(), 2, RenderOptions{1});
    const auto plan = makePlan(p, 640, 360);
    std::vector<std::shared_ptr<PixelBuffer>> frames(6);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < frames.size(); ++i)
            threads.emplace_back([&, i] { frames[i] = render(*plan, screen.get(), cam.get(), 2, RenderOptions{3}); });
    }
    for (const auto& f : frames)
        EXPECT_EQ(std::memcmp(f->data(), reference->data(), std::size_t(f->stride()) * 360), 0);
}

}  // namespace
}  // namespace cvl::test
