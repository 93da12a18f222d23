/*
 * Pins down the geometry, resolution and time text helpers of the model with tables of input and
 * expected result. Each table test walks its cases in one loop and attaches the case's name or
 * input to the assertion, so a failure names its row. Besides ordinary sizes, the tables feed
 * zero, negative, NaN and infinite values, which must give a usable fallback.
 */
#include "model/Layout.h"

#include <gtest/gtest.h>

#include <limits>

namespace cvl {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

using Size = Layout::Size;
using Rect = Layout::Rect;

// Compares with a small tolerance because the rectangles come from floating-point products. A NaN
// in the result fails too, since its difference from the wanted number is never within the
// tolerance.
void expectRect(const Rect& got, const Rect& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-9) << what;
    EXPECT_NEAR(got.y, want.y, 1e-9) << what;
    EXPECT_NEAR(got.width, want.width, 1e-9) << what;
    EXPECT_NEAR(got.height, want.height, 1e-9) << what;
}

TEST(Layout, OutputSizes) {
    // Both sides come out even and at least 2. The long side follows from the short side before
    // that is rounded: 721 gives 721 * 16 / 9 = 1281.8, so 1282, while 721 itself becomes 722. A
    // short side below 2 is raised first, so 1 gives 2 and 3.6, hence 4x2.
    struct Case {
        AspectChoice aspect;
        std::int64_t shortSide;
        Size size;
    } cases[] = {
        {AspectChoice::wide, 720, {1280, 720}},
        {AspectChoice::wide, 1080, {1920, 1080}},
        {AspectChoice::wide, 2160, {3840, 2160}},
        {AspectChoice::tall, 720, {720, 1280}},
        {AspectChoice::classic, 720, {960, 720}},
        {AspectChoice::classic, 1080, {1440, 1080}},
        {AspectChoice::square, 1080, {1080, 1080}},
        {AspectChoice::wide, 721, {1282, 722}},
        {AspectChoice::wide, 1, {4, 2}},
        {AspectChoice::wide, 0, {4, 2}},
        {AspectChoice::wide, -50, {4, 2}},
        {AspectChoice::tall, 1, {2, 4}},
        {AspectChoice::square, 3, {4, 4}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Layout::outputSize(c.aspect, c.shortSide), c.size) << rawValue(c.aspect) << " " << c.shortSide;
}

TEST(Layout, GifSizes) {
    // Here the given number is the long side, so tall 480 means 270x480. Zero and negative
    // requests end at the 2x2 minimum.
    struct Case {
        AspectChoice aspect;
        std::int64_t longSide;
        Size size;
    } cases[] = {
        {AspectChoice::wide, 320, {320, 180}},    {AspectChoice::wide, 480, {480, 270}},
        {AspectChoice::wide, 640, {640, 360}},    {AspectChoice::tall, 480, {270, 480}},
        {AspectChoice::classic, 320, {320, 240}}, {AspectChoice::square, 500, {500, 500}},
        {AspectChoice::wide, 1, {2, 2}},          {AspectChoice::tall, -7, {2, 2}},
        {AspectChoice::classic, 0, {2, 2}},       {AspectChoice::square, 1, {2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Layout::gifSize(c.aspect, c.longSide), c.size) << rawValue(c.aspect) << " " << c.longSide;
}

TEST(Layout, VideoRects) {
    // Padding is a share of the output's short side, limited to 0 to 0.3. For 1280x720 at 0.07 the
    // margin is 50.4, leaving a height of 619.2 and a width of 619.2 * 16 / 9 = 1100.8, centred at
    // x = 89.6. An unusable video size fills the output without padding; an unusable output gives
    // an empty rectangle.
    struct Case {
        const char* what;
        Size output, video;
        double padding;
        Rect rect;
    } cases[] = {
        {"wide in wide", {1280, 720}, {1920, 1080}, 0.07, {89.6, 50.4, 1100.8, 619.2}},
        {"wide in tall", {720, 1280}, {1920, 1080}, 0.07, {50.4, 465.85, 619.2, 348.3}},
        {"padding capped", {1000, 1000}, {100, 100}, 0.5, {300, 300, 400, 400}},
        {"negative padding", {1000, 1000}, {100, 100}, -1, {0, 0, 1000, 1000}},
        {"NaN padding", {1000, 1000}, {100, 100}, nan, {0, 0, 1000, 1000}},
        {"infinite padding", {1000, 1000}, {100, 100}, inf, {0, 0, 1000, 1000}},
        {"no video size", {1280, 720}, {0, 0}, 0.07, {0, 0, 1280, 720}},
        {"NaN video size", {1280, 720}, {nan, 100}, 0.07, {0, 0, 1280, 720}},
        {"no output width", {0, 720}, {1920, 1080}, 0.07, {0, 0, 0, 0}},
        {"NaN output", {nan, 720}, {1920, 1080}, 0.07, {0, 0, 0, 0}},
        {"tiny output keeps one pixel", {2, 2}, {10, 10}, 0.3, {0.5, 0.5, 1, 1}},
    };
    for (const auto& c : cases) expectRect(Layout::videoRect(c.output, c.video, c.padding), c.rect, c.what);
}

TEST(Layout, WebcamRects) {
    // The square's side and its margin scale with the short side: 0.24 * 720 = 172.8 and 0.035 *
    // 720 = 25.2, so the right-hand x is 1280 - 172.8 - 25.2 = 1082. Sizes are held to 0.08 to
    // 0.6, but a non-finite one becomes 0.24, not a limit.
    struct Case {
        const char* what;
        Corner corner;
        double size;
        Rect rect;
    } cases[] = {
        {"bottom right", Corner::bottomRight, 0.24, {1082, 522, 172.8, 172.8}},
        {"top left", Corner::topLeft, 0.24, {25.2, 25.2, 172.8, 172.8}},
        {"top right", Corner::topRight, 0.24, {1082, 25.2, 172.8, 172.8}},
        {"bottom left", Corner::bottomLeft, 0.24, {25.2, 522, 172.8, 172.8}},
        {"too small", Corner::topLeft, 0.01, {25.2, 25.2, 0.08 * 720, 0.08 * 720}},
        {"too large", Corner::topLeft, 2, {25.2, 25.2, 0.6 * 720, 0.6 * 720}},
        {"NaN", Corner::topLeft, nan, {25.2, 25.2, 0.24 * 720, 0.24 * 720}},
        {"infinite", Corner::topLeft, inf, {25.2, 25.2, 0.24 * 720, 0.24 * 720}},
    };
    for (const auto& c : cases) expectRect(Layout::webcamRect({1280, 720}, c.corner, c.size), c.rect, c.what);
}

TEST(Layout, ExportResolutions) {
    EXPECT_EQ(label(ExportResolution::p720), "720p");
    EXPECT_EQ(label(ExportResolution::p1080), "1080p");
    EXPECT_EQ(label(ExportResolution::p2160), "4K");
    EXPECT_EQ(exportResolutionFromRaw(1080), ExportResolution::p1080);
    EXPECT_EQ(exportResolutionFromRaw(2160), ExportResolution::p2160);
    // Raw values must match exactly; nothing is rounded to the nearest resolution.
    for (std::int64_t raw : {1440, 0, -720, 721}) EXPECT_FALSE(exportResolutionFromRaw(raw)) << raw;
}

TEST(Layout, TimeTexts) {
    // Tenths are cut, not rounded: 59.99 stays below a minute, and 2.3 shows .2 because its double
    // lies just under 2.3. Minutes never roll into hours, and huge inputs stop at 6000000 minutes.
    // Non-finite input loses the tenths digit.
    const std::pair<double, const char*> cases[] = {
        {0, "0:00.0"}, {65.25, "1:05.2"}, {3725.4, "62:05.4"}, {59.99, "0:59.9"}, {-5, "0:00.0"},         {nan, "0:00"},
        {inf, "0:00"}, {-inf, "0:00"},    {2.3, "0:02.2"},     {600, "10:00.0"},  {1e12, "6000000:00.0"},
    };
    for (auto [seconds, text] : cases) EXPECT_EQ(formatTime(seconds), text) << seconds;
}

}  // namespace
}  // namespace cvl
