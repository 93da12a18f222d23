// Figures for the model's hot paths: the per-frame recording-time lookup, and reading and writing
// a project.json of a long recording (60 pointer samples a second).

#include <benchmark/benchmark.h>

#include "model/ProjectJson.h"
#include "model/Timeline.h"

namespace {

// Every ten seconds hold one cut and one span at double speed that never touch: for i = 3 the cut
// is 32 to 33 and the fast span 35 to 37. A recording of cuts * 10 seconds therefore contains them
// all.
cvl::EditSettings manyEdits(int cuts) {
    cvl::EditSettings e;
    for (int i = 0; i < cuts; ++i) {
        e.cuts.push_back(cvl::TimeSpan{cvl::UUID::random(), i * 10.0 + 2, i * 10.0 + 3});
        e.speeds.push_back(cvl::SpeedSpan{cvl::UUID::random(), i * 10.0 + 5, i * 10.0 + 7, 2});
    }
    return e;
}

// Walks the output at 60 lookups per second, as playback would, and wraps at the end, so the
// lookups spread over all pieces instead of repeating one.
void BM_SourceTime(benchmark::State& state) {
    const int cuts = static_cast<int>(state.range(0));
    const cvl::Timeline timeline(cuts * 10.0, manyEdits(cuts));
    const double total = timeline.outputDuration();
    double t = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(timeline.sourceTime(t));
        t += 1.0 / 60;
        if (t > total) t = 0;
    }
    state.counters["pieces"] = static_cast<double>(timeline.pieces().size());
}
BENCHMARK(BM_SourceTime)->Arg(1)->Arg(100)->Arg(1000);

void BM_BuildTimeline(benchmark::State& state) {
    const int cuts = static_cast<int>(state.range(0));
    const auto edit = manyEdits(cuts);
    // The edits are made outside the loop, so their random identifiers are not timed.
    for (auto _ : state) benchmark::DoNotOptimize(cvl::Timeline(cuts * 10.0, edit));
}
BENCHMARK(BM_BuildTimeline)->Arg(10)->Arg(1000);

cvl::Project longRecording(double seconds) {
    cvl::Project p;
    p.meta.duration = seconds;
    // The remainders make positions vary while staying inside 0 to 1: x runs from 0.5 to 0.799, y
    // from 0.25 to 0.648.
    for (int i = 0; i < static_cast<int>(seconds * 60); ++i)
        p.meta.cursor.push_back({i / 60.0, 0.5 + 0.001 * (i % 300), 0.25 + 0.002 * (i % 200)});
    // One click every two seconds, so 300 for ten minutes.
    for (int i = 0; i < static_cast<int>(seconds / 2); ++i)
        p.meta.clicks.push_back({cvl::UUID::random(), i * 2.0, 0.3, 0.7, false});
    return p;
}

// Ten minutes of recording: 36 000 pointer samples.
void BM_EncodeProject(benchmark::State& state) {
    const auto p = longRecording(600);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = cvl::encodeProject(p).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["fileBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeProject)->Unit(benchmark::kMillisecond);

void BM_DecodeProject(benchmark::State& state) {
    // Encoded once before the loop, so only reading is timed.
    const auto text = cvl::encodeProject(longRecording(600));
    for (auto _ : state) benchmark::DoNotOptimize(cvl::decodeProject(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_DecodeProject)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
