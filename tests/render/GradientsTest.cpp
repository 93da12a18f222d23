/*
 * Checks the gradient presets and the shared sRGB colour space. The presets are compared in order
 * with a fixed table, then looked up through indices far outside the list. The colour space is
 * fetched from several threads at once before its properties and packed pixels are checked.
 */
#include "render/ColorSpace.h"
#include "render/Gradients.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace cvl {
namespace {

TEST(Gradients, PresetsInOrderWithTheirColours) {
    struct Row {
        const char* name;
        RGBA a, b;
    } const table[] = {
        {"Ocean", {0.15, 0.39, 0.92, 1}, {0.36, 0.82, 0.98, 1}},
        {"Sunset", {0.98, 0.45, 0.25, 1}, {0.93, 0.25, 0.55, 1}},
        {"Grape", {0.42, 0.22, 0.86, 1}, {0.85, 0.36, 0.85, 1}},
        {"Mint", {0.08, 0.66, 0.52, 1}, {0.55, 0.92, 0.70, 1}},
        {"Peach", {1.00, 0.76, 0.55, 1}, {1.00, 0.52, 0.62, 1}},
        {"Night", {0.06, 0.09, 0.28, 1}, {0.32, 0.15, 0.52, 1}},
        {"Lemon", {0.98, 0.84, 0.25, 1}, {0.50, 0.84, 0.35, 1}},
        {"Sky", {0.68, 0.84, 1.00, 1}, {0.95, 0.78, 1.00, 1}},
    };
    // Stops the test on a size mismatch, so the loop never indexes past the end of the list.
    ASSERT_EQ(Gradients::all.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(Gradients::all[i].name, table[i].name);
        EXPECT_EQ(Gradients::all[i].a, table[i].a) << table[i].name;
        EXPECT_EQ(Gradients::all[i].b, table[i].b) << table[i].name;
    }
}

// Indices wrap modulo 8 with a non-negative result: -9 leaves remainder -1, which becomes 7, Sky.
// The 64-bit maximum is 7 modulo 8, and the minimum is a multiple of 8, so it gives Ocean.
TEST(Gradients, AnyIndexNamesAPreset) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t index;
        const char* name;
    } const cases[] = {
        {0, "Ocean"},  {7, "Sky"},  {8, "Ocean"}, {9, "Sunset"},  {-1, "Sky"},
        {-8, "Ocean"}, {-9, "Sky"}, {max, "Sky"}, {min, "Ocean"},
    };
    for (const Case& c : cases) EXPECT_EQ(Gradients::preset(c.index).name, c.name) << c.index;
}

TEST(ColorSpaceSRGB, OneSharedSpaceThatPremultipliesColours) {
    std::vector<const ColorSpace*> seen(8, nullptr);
    {
        // The vector is sized beforehand, so each thread writes only its own element. The jthreads
        // join when this block ends, before the results are read.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&seen, i] { seen[i] = &FrameRenderer::sRGB(); });
    }
    for (const ColorSpace* s : seen) EXPECT_EQ(s, &FrameRenderer::sRGB());

    const ColorSpace& srgb = FrameRenderer::sRGB();
    EXPECT_EQ(srgb.name(), "sRGB");
    EXPECT_EQ(srgb.primaries(), ColorPrimaries::bt709);
    EXPECT_EQ(srgb.transfer(), ColorTransfer::iec61966_2_1);
    EXPECT_EQ(srgb.range(), ColorRange::full);
    // Channels are scaled by alpha, then packed as ARGB: red 1 * 0.5 gives 0x80, green 0.5 * 0.5 *
    // 255 = 63.75 rounds to 0x40.
    EXPECT_EQ(srgb.color({1, 0.5, 0, 0.5}).pixel(), 0x80804000u);
    // A solid background is drawn opaque whatever alpha it stores.
    EXPECT_EQ(srgb.color({0.2, 0.4, 0.6, 0.2}, 1).pixel(), 0xFF336699u);
}

}  // namespace
}  // namespace cvl
