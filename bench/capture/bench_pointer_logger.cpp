// What one pointer-logger tick costs (an X pointer query plus the sampling rule) and how long
// turning a long log into project data takes. Needs DISPLAY for the pointer query.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "capture/PointerLogger.h"
#include "base/MediaError.h"
#include "platform/Input.h"

namespace {

void BM_PointerQuery(benchmark::State& state) {
    std::unique_ptr<cvl::InputMonitor> input;
    try {
        input = std::make_unique<cvl::InputMonitor>();
    } catch (const cvl::MediaError& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(input->pointerPosition());
}
BENCHMARK(BM_PointerQuery);

void BM_AddSampleMoving(benchmark::State& state) {
    cvl::PointerLog log;
    double t = 0;
    for (auto _ : state) {
        t += 1.0 / 60.0;
        log.addSample(t, {std::fmod(t * 100, 1920), 500});
        if (log.samples.size() > 1'000'000) log.samples.clear();
    }
}
BENCHMARK(BM_AddSampleMoving);

// A ten-minute recording logged at 60 Hz with a click every two seconds and a key every second.
void BM_ResultTenMinutes(benchmark::State& state) {
    cvl::PointerLog log;
    for (int i = 0; i < 36000; ++i) {
        const double t = 100 + i / 60.0;
        log.samples.push_back({t, {double(i % 1920), double(i % 1080)}});
        if (i % 120 == 0) log.clicks.push_back({t, {double(i % 1920), double(i % 1080)}, i % 240 == 0});
        if (i % 60 == 0) log.keys.push_back(t);
    }
    for (auto _ : state) benchmark::DoNotOptimize(log.result(100, {0, 0, 1920, 1080}, 600));
    state.counters["samples"] = double(log.samples.size());
}
BENCHMARK(BM_ResultTenMinutes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
