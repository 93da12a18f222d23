#include "platform/ThreadPriority.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace cvl {
namespace {

// What the thread was granted is what it runs with.
TEST(ThreadPriority, TheAnswerIsWhatTheThreadGot) {
    std::thread([] {
        errno = 0;
        const int niceBefore = getpriority(PRIO_PROCESS, 0);
        const ThreadPriority got = raiseThisThreadPriority();
        int policy = 0;
        sched_param param{};
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
        switch (got) {
            case ThreadPriority::realTime: EXPECT_EQ(policy, SCHED_RR); break;
            case ThreadPriority::raised:
                EXPECT_EQ(policy, SCHED_OTHER);
                EXPECT_LT(getpriority(PRIO_PROCESS, 0), niceBefore);
                break;
            case ThreadPriority::normal: EXPECT_EQ(policy, SCHED_OTHER); break;
        }
    }).join();
}

// Where the system allows nothing (an ordinary user without real-time or nice allowances), the
// thread goes on as it was.
TEST(ThreadPriority, ARefusalIsNoFailure) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        setrlimit(RLIMIT_NICE, &none);
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
        _exit(raiseThisThreadPriority() == ThreadPriority::normal ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "could not become an ordinary user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cvl
