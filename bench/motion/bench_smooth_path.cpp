// Cost of making the two pointer paths of a render plan, and of the per-frame lookups.
// Run: build/bin/bench_smooth_path  (a one-hour recording must make its path well under a second)

#include "motion/SmoothPath.h"
#include "motion/ZoomTrack.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using cvl::CursorSample;

// A pointer logged at 60 Hz that wanders and jumps now and then, like a real session.
std::vector<CursorSample> session(double seconds) {
    std::mt19937 random(42);
    std::normal_distribution<double> jitter(0, 0.002);
    std::uniform_real_distribution<double> unit(0, 1);
    const auto count = static_cast<std::size_t>(seconds * 60) + 1;
    std::vector<CursorSample> samples;
    samples.reserve(count);
    double x = 0.5;
    double y = 0.5;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 60;
        if (random() % 400 == 0) {
            x = unit(random);
            y = unit(random);
        }
        x += jitter(random) + 0.001 * std::sin(t);
        y += jitter(random) + 0.001 * std::cos(t * 0.7);
        samples.push_back({t, x, y});
    }
    return samples;
}

// args: recording length in seconds, stiffness
void makePath(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    const double stiffness = static_cast<double>(state.range(1));
    const std::vector<CursorSample> samples = session(seconds);
    std::size_t points = 0;
    for (auto _ : state) {
        auto path = cvl::SmoothPath::make(samples, stiffness, 1);
        points = path->size();
        benchmark::DoNotOptimize(path);
    }
    state.counters["samples"] = static_cast<double>(samples.size());
    state.counters["points"] = static_cast<double>(points);
    state.counters["substeps"] =
        static_cast<double>(cvl::SmoothPath::substepsPerPoint(stiffness, seconds > 1800 ? 1.0 / 30 : 1.0 / 120));
}
BENCHMARK(makePath)
    ->ArgNames({"seconds", "k"})
    ->Args({3600, 10})    // camera path of a one-hour recording
    ->Args({3600, 139})   // pointer path at the default smoothing
    ->Args({3600, 900})   // stiffest pointer path: 4 substeps per point
    ->Args({1800, 900})   // longest recording at the fine step
    ->Args({67000, 139})  // past the point cap (2 000 002 points)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void position(benchmark::State& state) {
    const auto path = cvl::SmoothPath::make(session(3600), 139, 1);
    double t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(path->position(t));
        t += 1.0 / 60;
        if (t > 3600) t = 0;
    }
}
BENCHMARK(position);

void zoomState(benchmark::State& state) {
    std::vector<cvl::ZoomSegment> segments;
    for (int i = 0; i < 600; ++i) {
        cvl::ZoomSegment z;
        z.start = i * 6.0;
        z.end = z.start + 3;
        segments.push_back(z);
    }
    const cvl::ZoomTrack track(segments, cvl::SmoothPath::make(session(3600), 10, 1));
    double t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(track.state(t));
        t += 1.0 / 60;
        if (t > 3600) t = 0;
    }
}
BENCHMARK(zoomState);

}  // namespace

BENCHMARK_MAIN();
