/*
 * Checks that BandPool::run runs each index exactly once per call, even with four threads calling
 * together, and that a task's exception reaches the caller only after the other tasks have run.
 * The counters are read as soon as run returns, so it must wait for its tasks.
 */
#include "render/BandPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace cvl {
namespace {

TEST(BandPool, RunsEveryTaskOnceForSeveralCallersAtOnce) {
    constexpr std::size_t tasks = 500;
    std::vector<std::jthread> callers;
    std::vector<std::vector<std::atomic<int>>> runs(4);
    // Atomics can be neither copied nor moved, so each row is built at full size and the whole
    // vector is moved in.
    for (auto& r : runs) r = std::vector<std::atomic<int>>(tasks);
    for (std::size_t c = 0; c < runs.size(); ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 20; ++round)
                BandPool::run(tasks, 8, [&](std::size_t i) { runs[c][i].fetch_add(1); });
        });
    // Destroying a jthread joins it, so all callers are done before the counts are read.
    callers.clear();
    for (auto& r : runs)
        for (auto& n : r) EXPECT_EQ(n.load(), 20);
}

TEST(BandPool, PassesAnExceptionOnAfterTheOtherTasksRan) {
    // The same rule whether the pool's workers help or the caller runs every task itself.
    for (unsigned threads : {8u, 1u}) {
        std::atomic<int> ran{0};
        EXPECT_THROW(BandPool::run(64, threads,
                                   [&](std::size_t i) {
                                       ran.fetch_add(1);
                                       if (i == 7) throw std::runtime_error("band failed");
                                   }),
                     std::runtime_error);
        // Task 7 counts itself before it throws, so all 64 are expected.
        EXPECT_EQ(ran.load(), 64) << threads << " threads";
    }
    // The pool still works afterwards.
    std::atomic<int> again{0};
    BandPool::run(16, 8, [&](std::size_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 16);
}

}  // namespace
}  // namespace cvl
