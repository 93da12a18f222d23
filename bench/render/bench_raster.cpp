// Figures for the per-frame raster work at 1920 x 1080: the steps one output frame is made of.
#include "render/Raster.h"

#include <benchmark/benchmark.h>

namespace {

using namespace cvl;
using namespace cvl::raster;

constexpr int W = 1920;
constexpr int H = 1080;

std::shared_ptr<PixelBuffer> pattern(int w, int h) {
    auto b = PixelBuffer::make(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->pixels(y)[x] = 0xFF000000u | std::uint32_t((x * 3) & 255) << 16 | std::uint32_t((y * 5) & 255) << 8 |
                              std::uint32_t((x ^ y) & 255);
    return b;
}

// The video rectangle of a 1080p frame with the default padding.
const Rect kVideo{96, 54, 1728, 972};

void BM_Gradient(benchmark::State& state) {
    auto dst = PixelBuffer::make(W, H);
    for (auto _ : state) {
        fillLinearGradient(*dst, {0, 0}, Color::fromStraight(0.15, 0.39, 0.92, 1), {W, H},
                           Color::fromStraight(0.36, 0.82, 0.98, 1), boundsOf(*dst));
        benchmark::DoNotOptimize(dst->data());
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_Gradient)->Unit(benchmark::kMillisecond);

void BM_RoundedRectMask(benchmark::State& state) {
    for (auto _ : state) {
        Mask m(enclosing(kVideo));
        fillRoundedRect(m, kVideo, 24);
        benchmark::DoNotOptimize(m.row(m.bounds().y));
    }
}
BENCHMARK(BM_RoundedRectMask)->Unit(benchmark::kMillisecond);

// The video's drop shadow: a rounded rectangle blurred with sigma 0.022 x 1080 x 0.6.
void BM_ShadowBlur(benchmark::State& state) {
    const double sigma = 0.022 * H * 0.6;
    const int reach = blurReach(sigma);
    Mask base(intersect({0, 0, W, H}, {int(kVideo.x) - reach, int(kVideo.y) - reach, int(kVideo.width) + 2 * reach,
                                       int(kVideo.height) + 2 * reach}));
    fillRoundedRect(base, kVideo, 24);
    for (auto _ : state) {
        Mask m = base;
        gaussianBlur(m, sigma);
        benchmark::DoNotOptimize(m.row(m.bounds().y));
    }
}
BENCHMARK(BM_ShadowBlur)->Unit(benchmark::kMillisecond);

void BM_FillMask(benchmark::State& state) {
    auto dst = pattern(W, H);
    Mask m({0, 0, W, H});
    fillRoundedRect(m, kVideo, 24);
    for (auto _ : state) {
        fillMask(*dst, m, Color::fromStraight(0, 0, 0, 0.33));
        benchmark::DoNotOptimize(dst->data());
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_FillMask)->Unit(benchmark::kMillisecond);

// The screen into the video rectangle through its rounded-corner mask; arg = source width
// (1920: slight shrink, 3840: 4K halved, 960: enlarged as by a 2x zoom).
void BM_ScreenIntoVideo(benchmark::State& state) {
    const int sw = int(state.range(0));
    const int sh = sw * 9 / 16;
    auto src = pattern(sw, sh);
    auto dst = pattern(W, H);
    Mask m(enclosing(kVideo));
    fillRoundedRect(m, kVideo, 24);
    const Placement p = Placement::mapping({0, 0, double(sw), double(sh)}, kVideo);
    for (auto _ : state) {
        drawImage(*dst, *src, p, {.edge = Edge::clamp, .blend = Blend::mix, .mask = &m});
        benchmark::DoNotOptimize(dst->data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kVideo.width * kVideo.height));
}
BENCHMARK(BM_ScreenIntoVideo)->Arg(960)->Arg(1920)->Arg(3840)->Unit(benchmark::kMillisecond);

// A whole-frame source-over of one buffer onto another at the same size.
void BM_CompositeOver(benchmark::State& state) {
    auto src = pattern(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) src->pixels(y)[x] &= 0x7F7F7F7Fu;  // half transparent, still premultiplied
    auto dst = pattern(W, H);
    for (auto _ : state) {
        drawImage(*dst, *src, {});
        benchmark::DoNotOptimize(dst->data());
    }
    state.SetItemsProcessed(state.iterations() * W * H);
}
BENCHMARK(BM_CompositeOver)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
