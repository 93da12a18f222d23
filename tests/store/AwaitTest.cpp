// Waiting from the main thread: work on the pool and completion callbacks from other threads reach a
// coroutine on the main thread, from its event loop, and never after the object that waits is gone.

#include "store/Await.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include "store/Property.h"
#include "support/QtTestApp.h"

namespace cvl {
namespace {

using namespace std::chrono_literals;

// A coroutine nobody holds: it runs until its first suspension and frees itself when it ends.
struct Detached {
    struct promise_type {
        Detached get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        // Not suspending at the end is what frees the frame, so no handle to it may be used once
        // the body has finished.
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        // Nobody holds the coroutine, so an escaping exception has no one to reach and ends the
        // program.
        void unhandled_exception() { std::terminate(); }
    };
};

std::string threadName() {
    // Linux limits a thread name to 16 bytes with its terminator; "cvl.test.work" takes 13
    // characters and fits uncut.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

bool onMainThreadNow() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// Sets its flag when the coroutine frame that holds it is destroyed.
struct FrameGone {
    // Shared with the test, which reads the flag after the frame and this guard are gone.
    std::shared_ptr<std::atomic<bool>> flag;
    ~FrameGone() { flag->store(true); }
};

// Runs the event loop until everything posted to the main thread before the call has run.
void drainPosted() {
    // Qt delivers posted events of equal priority to a thread in the order they were posted, so
    // once this marker has run, earlier ones have too. Tests call it before checking that
    // something did not happen.
    bool reached = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&] { reached = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(test::runLoopUntil([&] { return reached; }, 10s));
}

class AwaitTest : public testing::Test {
protected:
    void SetUp() override { test::qtApp(); }
};

TEST_F(AwaitTest, WorkRunsOnANamedPoolThreadAndAnswersOnTheMainThread) {
    QObject context;
    struct Seen {
        std::string workThread;
        bool workOnMain = true;
        std::optional<int> value;
        bool resumedOnMain = false;
    } seen;
    bool inside = true;
    // The captures live in the lambda object, not in the coroutine frame, so run must outlive the
    // coroutine; as a local of the test it does.
    auto run = [&]() -> Detached {
        auto working = offMainThread(&context, "cvl.test.work", [&] {
            seen.workThread = threadName();
            seen.workOnMain = onMainThreadNow();
            return 42;
        });
        Outcome<int> out = co_await working;
        seen.value = out.value();
        seen.resumedOnMain = onMainThreadNow();
    };
    run();
    inside = false;
    // Waiting for the value is enough: the coroutine sets resumedOnMain right after it without
    // suspending, so the loop cannot see one without the other.
    ASSERT_TRUE(test::runLoopUntil([&] { return seen.value.has_value(); }, 10s));
    EXPECT_FALSE(inside);
    EXPECT_EQ(seen.workThread, "cvl.test.work");
    EXPECT_FALSE(seen.workOnMain);
    EXPECT_EQ(*seen.value, 42);
    EXPECT_TRUE(seen.resumedOnMain);
}

TEST_F(AwaitTest, WorkThatThrowsHandsBackItsError) {
    QObject context;
    std::optional<std::string> error;
    auto run = [&]() -> Detached {
        auto working = offMainThread(&context, "cvl.test.work", []() -> int { throw std::runtime_error("disk gone"); });
        Outcome<int> out = co_await working;
        // Set before the outcome is examined, so a wrongly successful outcome fails on the text
        // below instead of looking like a coroutine that never resumed.
        error = "no error";
        if (out.ok()) co_return;
        try {
            std::rethrow_exception(out.error());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    };
    run();
    ASSERT_TRUE(test::runLoopUntil([&] { return error.has_value(); }, 10s));
    EXPECT_EQ(*error, "disk gone");
}

TEST_F(AwaitTest, AContextGoneWhileItsWorkRunsEndsTheCoroutineWithoutResumingIt) {
    auto context = std::make_unique<QObject>();
    auto frameGone = std::make_shared<std::atomic<bool>>(false);
    // Holds the work back until the test releases it, so the context is certain to go before the
    // work can finish.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> workEnded{false};
    bool resumed = false;
    WorkEnd end;
    auto run = [&, frameGone]() -> Detached {
        FrameGone guard{frameGone};
        // The work outlives the frame, so it must not refer to anything in it: it takes its own
        // copy of the future and refers only to a flag that belongs to the test.
        auto working = offMainThread(context.get(), "cvl.test.work", [released, &workEnded] {
            released.wait();
            workEnded = true;
            return 1;
        });
        // Taken before suspending, because working is destroyed with the frame and the test still
        // has to wait for the work afterwards.
        end = working.end();
        co_await working;
        resumed = true;
    };
    run();
    EXPECT_FALSE(frameGone->load());
    context.reset();
    EXPECT_TRUE(frameGone->load());  // ended with its context, not kept for the rest of the program
    release.set_value();
    // Losing the context does not cancel the work. Waiting for its end and then draining gives a
    // late answer its chance to arrive; without both, resumed could be false merely because the
    // check came too early.
    end.wait();
    EXPECT_TRUE(workEnded);
    drainPosted();
    EXPECT_FALSE(resumed);
}

TEST_F(AwaitTest, AnAnswerFromAnotherThreadResumesFromTheEventLoopOnce) {
    QObject context;
    std::optional<std::string> got;
    bool resumedOnMain = false;
    bool answeredBeforeBeginReturned = false;
    // Declared outside the coroutine, so the thread is joined when the test ends.
    std::jthread answering;
    auto run = [&]() -> Detached {
        auto asking = answerOf<std::string>(&context, [&](std::function<void(std::string)> answer) {
            std::promise<void> answered;
            answering = std::jthread([answer, &answered] {
                answer("first");
                answer("second");  // only the first counts
                answered.set_value();
            });
            // Blocks until both answers have been given, which forces the hardest order: the
            // answer arrives while the function that asks for it is still running.
            answered.get_future().wait();
            answeredBeforeBeginReturned = !got.has_value();
        });
        got = co_await asking;
        resumedOnMain = onMainThreadNow();
    };
    run();
    EXPECT_TRUE(answeredBeforeBeginReturned);
    EXPECT_FALSE(got.has_value());  // never inside the callback, always later
    ASSERT_TRUE(test::runLoopUntil([&] { return got.has_value(); }, 10s));
    EXPECT_EQ(*got, "first");
    EXPECT_TRUE(resumedOnMain);
    // Gives the second answer time to show up, if it had been posted.
    drainPosted();
    EXPECT_EQ(*got, "first");
}

TEST_F(AwaitTest, AContextGoneBeforeItsAnswerDropsTheAnswer) {
    auto context = std::make_unique<QObject>();
    auto frameGone = std::make_shared<std::atomic<bool>>(false);
    std::function<void(int)> later;
    bool resumed = false;
    auto run = [&, frameGone]() -> Detached {
        FrameGone guard{frameGone};
        auto asking = answerOf<int>(context.get(), [&](std::function<void(int)> answer) { later = answer; });
        co_await asking;
        resumed = true;
    };
    run();
    context.reset();
    EXPECT_TRUE(frameGone->load());
    // The callback outlives both context and frame, so a late call must find nothing to resume.
    later(7);
    drainPosted();
    EXPECT_FALSE(resumed);
}

// A coroutine whose task object may still be held decides itself when its frame goes: the frame is
// only marked when the task object still exists, and destroyed when it no longer does.
struct HeldTask {
    struct promise_type {
        // Both flags are shared with the task object, so the test can read them after the promise
        // has been destroyed with its frame.
        std::shared_ptr<bool> taskGone = std::make_shared<bool>(false);
        std::shared_ptr<bool> marked = std::make_shared<bool>(false);
        HeldTask get_return_object() {
            return {std::coroutine_handle<promise_type>::from_promise(*this), taskGone, marked};
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        // Suspending at the end keeps the frame until someone destroys it, unlike Detached.
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { std::terminate(); }
        // True tells the caller to destroy the frame. The exchange comes first, so the mark is set
        // whatever the answer: a first call with the task held returns false, while a task already
        // gone, or a second call, returns true.
        bool setDestroyHandle() noexcept { return std::exchange(*marked, true) || *taskGone; }
    };
    std::coroutine_handle<promise_type> frame;
    std::shared_ptr<bool> taskGone;
    std::shared_ptr<bool> marked;
};

TEST_F(AwaitTest, AHeldTaskKeepsItsFrameUntilItsOwnerLetsGo) {
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "task held" : "task let go");
        auto context = std::make_unique<QObject>();
        auto frameGone = std::make_shared<std::atomic<bool>>(false);
        // The flag is passed as a parameter, which is copied into the frame, and the answer is
        // never given, so only the loss of the context can move this coroutine on.
        auto run = [&context](std::shared_ptr<std::atomic<bool>> gone) -> HeldTask {
            FrameGone guard{gone};
            auto asking = answerOf<int>(context.get(), [](std::function<void(int)>) {});
            co_await asking;
        };
        HeldTask task = run(frameGone);
        // Stands in for the task object's end; task.frame must not be touched after the reset in
        // this case, since the frame is destroyed there.
        if (!held) *task.taskGone = true;
        context.reset();
        EXPECT_TRUE(*task.marked);
        EXPECT_EQ(frameGone->load(), !held);
        if (held) task.frame.destroy();  // what the task object does when it goes
    }
}

struct Holder {
    std::optional<std::string> text;
    int announced = 0;
    void textChanged() { ++announced; }
};

// Empty to "one" and "one" to empty are changes; repeating either value is not, hence two
// announcements from four calls.
TEST(AssignProperty, KeepsAndAnnouncesOnlyADifferentValue) {
    Holder holder;
    std::string first = "one";
    EXPECT_TRUE(assignProperty(holder.text, std::move(first), &holder, &Holder::textChanged));
    EXPECT_FALSE(assignProperty(holder.text, std::string("one"), &holder, &Holder::textChanged));
    EXPECT_TRUE(assignProperty(holder.text, std::nullopt, &holder, &Holder::textChanged));
    EXPECT_FALSE(assignProperty(holder.text, std::nullopt, &holder, &Holder::textChanged));
    EXPECT_EQ(holder.announced, 2);
    EXPECT_FALSE(holder.text);
}

}  // namespace
}  // namespace cvl
