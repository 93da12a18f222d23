#pragma once
// The host clock: seconds on CLOCK_MONOTONIC as a double. Every recorded time (captured frames,
// sound, pointer samples, clicks, key presses, the webcam's start) is stamped on this clock, so
// times taken by different threads and devices can be subtracted from one another. It never jumps
// with wall-clock changes and does not advance while the machine sleeps.

#include <cstdint>
#include <ctime>

namespace cvl::hostclock {

// Seconds since an unspecified fixed point (the boot of the machine), with nanosecond resolution.
inline double now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The same instant as whole nanoseconds, for code that needs exact integer arithmetic.
inline std::int64_t nowNanoseconds() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace cvl::hostclock

namespace cvl {
// Short spelling used across the recording code.
inline double hostNow() noexcept { return hostclock::now(); }
}  // namespace cvl
