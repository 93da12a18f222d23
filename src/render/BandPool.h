#pragma once
// Worker threads that share the drawing of one frame: a job is a number of independent tasks
// (bands of rows) that the pool's workers and the calling thread take one at a time until none is
// left. Several threads may run jobs at once (the preview's and an export's compositors); each
// caller waits only for its own job. The workers are made on first use and live for the process.

#include <cstddef>
#include <functional>

namespace cvl::BandPool {

// Runs task(0) ... task(count - 1), at most `threads` at a time (the caller included), and returns
// when all have finished. threads <= 1 runs them in order on the calling thread. Which thread runs
// which task is not fixed, so tasks must not depend on it. When tasks throw, the others still
// run and the first exception seen is rethrown to the caller.
void run(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task);

// The number of threads a frame uses by default: the CPUs the process may run on.
unsigned defaultThreads();

}  // namespace cvl::BandPool
