#pragma once
// A raised scheduling priority for the few threads that must keep time (the screen capture), so
// that a busy machine delays them less. Asked for, never required: where the system refuses
// (an ordinary user without a real-time or nice allowance), the thread runs on as it was.

namespace cvl {

enum class ThreadPriority {
    normal,    // nothing was granted
    raised,    // a lower nice value than the process's
    realTime,  // round-robin real-time scheduling at the lowest real-time priority
};

// Raises the calling thread's priority as far as the system allows it: real time when permitted
// (root, or RLIMIT_RTPRIO above 0), otherwise a nice value up to 10 below the current one.
// Answers what was granted. Never throws.
ThreadPriority raiseThisThreadPriority();

}  // namespace cvl
