/*
 * Tries round-robin real-time scheduling for the calling thread first, then lower nice values, and
 * reports the first one the system grants.
 */
#include "platform/ThreadPriority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace cvl {

ThreadPriority raiseThisThreadPriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    if (param.sched_priority > 0 && pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0)
        return ThreadPriority::realTime;

    // setpriority on a thread id changes that thread alone on Linux.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is also a valid nice value, so only errno tells a failure apart.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (current == -1 && errno != 0) return ThreadPriority::normal;
    // From nice 0 this tries -10, then -5; from -12 only -17.
    for (int step = 10; step > 0; step -= 5)
        if (current - step >= -20 && ::setpriority(PRIO_PROCESS, tid, current - step) == 0)
            return ThreadPriority::raised;
    return ThreadPriority::normal;
}

}  // namespace cvl
