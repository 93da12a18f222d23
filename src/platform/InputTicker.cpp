/*
 * Wraps a non-blocking timerfd whose kernel counter does the bookkeeping: the constructor arms it,
 * and each successful read returns the elapsed periods and resets the count.
 */
#include "platform/InputTicker.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/MediaError.h"

namespace cvl {

InputTicker::InputTicker(std::chrono::nanoseconds period) {
    if (period.count() <= 0) throw MediaError(MediaError::Kind::misuse, "a repeating timer needs a positive period");
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) {
        throw MediaError(MediaError::Kind::noDevice, std::string("could not make a repeating timer: ") + std::strerror(errno), errno);
    }
    itimerspec spec{};
    spec.it_interval.tv_sec = static_cast<time_t>(period.count() / 1'000'000'000);
    // The nanosecond part must stay below one second: 1.5 s is split into 1 and 500000000.
    spec.it_interval.tv_nsec = static_cast<long>(period.count() % 1'000'000'000);
    // A zero first expiry would leave the timer disarmed.
    spec.it_value = spec.it_interval;
    if (timerfd_settime(fd_, 0, &spec, nullptr) != 0) {
        // close() may overwrite errno, and the destructor does not run when the constructor
        // throws.
        int err = errno;
        ::close(fd_);
        throw MediaError(MediaError::Kind::noDevice, std::string("could not start a repeating timer: ") + std::strerror(err), err);
    }
}

InputTicker::~InputTicker() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t InputTicker::acknowledge() {
    std::uint64_t expirations = 0;
    // Before the first expiry the read fails at once instead of blocking.
    if (::read(fd_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return 0;
    return expirations;
}

}  // namespace cvl
