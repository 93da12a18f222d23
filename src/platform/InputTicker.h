#pragma once
// A repeating tick with an exact period (a CLOCK_MONOTONIC timerfd), for sampling input at a fixed
// rate from an event loop. The owner watches fd() for readability and calls acknowledge(), which
// answers how many periods have elapsed since the last call; ticks missed while the loop was busy
// are coalesced, never queued up. Not thread-safe; use from the loop's thread.

#include <chrono>
#include <cstdint>

namespace cvl {

class InputTicker {
public:
    // Starts ticking at once; the first tick comes one period from now. Throws MediaError when the
    // system refuses a timer.
    explicit InputTicker(std::chrono::nanoseconds period);
    ~InputTicker();
    InputTicker(const InputTicker&) = delete;
    InputTicker& operator=(const InputTicker&) = delete;

    int fd() const { return fd_; }
    // Expirations since the previous call; 0 when the fd was not readable yet.
    std::uint64_t acknowledge();

private:
    int fd_ = -1;
};

}  // namespace cvl
