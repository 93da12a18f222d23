/*
 * Checks the threading helpers under real threads: a bounded queue between producer and consumer,
 * a serial task queue, the handing over of a thread that cannot join itself, and a value behind a
 * lock. Results gathered by other threads in plain variables are read only after a join, a sync or
 * the queue's destruction, which is what makes those reads free of races.
 */
#include "base/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace cvl {
namespace {

// With room for 4 items and 1000 to deliver, push has to wait whenever the consumer falls behind.
// After close, pop still hands out what is queued and then returns an empty optional, which ends
// the consumer's loop.
TEST(BoundedQueue, DeliversInOrderThenEndsAfterCloseWithoutLosingItems) {
    BoundedQueue<int> queue(4);
    std::vector<int> seen;
    std::thread consumer([&] {
        while (auto item = queue.pop()) seen.push_back(*item);
    });
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.push(i));
    queue.close();
    consumer.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(queue.push(1)) << "a closed queue takes nothing more";
}

TEST(BoundedQueue, TryPushDropsWhenFullInsteadOfWaiting) {
    BoundedQueue<int> queue(2);
    EXPECT_TRUE(queue.tryPush(1));
    EXPECT_TRUE(queue.tryPush(2));
    EXPECT_FALSE(queue.tryPush(3));
    EXPECT_EQ(queue.pop(), 1);
    // Taking out the 1 freed one of the two places, so the 3 refused before now fits.
    EXPECT_TRUE(queue.tryPush(3));
}

TEST(BoundedQueue, CancelWakesABlockedProducerAndConsumer) {
    BoundedQueue<int> full(1);
    ASSERT_TRUE(full.push(1));
    // Both flags start as true, so a false at the end can come only from a call that returned and
    // reported failure.
    std::atomic<bool> pushed{true};
    std::thread producer([&] { pushed = full.push(2); });

    BoundedQueue<int> empty(1);
    std::atomic<bool> popped{true};
    std::thread consumer([&] { popped = empty.pop().has_value(); });

    // Gives both threads time to block: the producer on a queue whose one place is taken, the
    // consumer on one with nothing in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    full.cancel();
    empty.cancel();
    producer.join();
    consumer.join();
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(popped);
    // Unlike close, cancel throws away what was queued: the 1 pushed at the start is gone.
    EXPECT_EQ(full.size(), 0u);
}

TEST(SerialQueue, RunsTasksOneAtATimeInOrderAndDrainsOnDestruction) {
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    {
        // The inner scope matters: the destructor runs the tasks still waiting before it returns,
        // so order is complete and no longer written to when it is checked.
        SerialQueue queue("test.serial");
        for (int i = 0; i < 200; ++i) {
            queue.post([&, i] {
                // fetch_add returns the count before the addition, so anything but 0 means that
                // another task was still inside.
                if (running.fetch_add(1) != 0) overlapped = true;
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
    }
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, SyncReturnsResultsAndRethrowsAndSurvivesAThrowingTask) {
    SerialQueue queue("test.sync");
    // Throws an int, which a handler for std::exception alone would miss. Nobody waits for a
    // posted task, so the exception must end inside the queue and leave it able to run the next
    // task.
    queue.post([] { throw 1; });
    int value = 0;
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        value = 7;
    });
    EXPECT_EQ(value, 7);
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    queue.sync([&] { queue.sync([&] { value = 8; }); });  // nested sync must not deadlock
    EXPECT_EQ(value, 8);
}

// A thread that drops the last reference to its own owner (a writer let go by its finishing
// completion) cannot join itself: the owner hands it over and the thread ends normally.
TEST(JoinElsewhere, TakesOverAThreadWhoseOwnerIsDestroyedOnIt) {
    struct Owner {
        std::jthread thread;
        // Shared, because the test reads the flag after the Owner that set it is gone.
        std::shared_ptr<std::atomic<bool>> handedOver = std::make_shared<std::atomic<bool>>(false);
        ~Owner() {
            // On any other thread the jthread member's own destructor joins as usual. On the owned
            // thread that join would wait for itself, so the thread is moved out first.
            if (thread.get_id() != std::this_thread::get_id()) return;
            joinElsewhere(std::move(thread));
            handedOver->store(true);
        }
    };
    auto owner = std::make_shared<Owner>();
    const auto handedOver = owner->handedOver;
    // Holds the thread back until its handle is stored in the owner and the test has dropped its
    // reference. The thread's closure then has the last one, so ~Owner runs on that thread.
    std::promise<void> go;
    owner->thread = namedThread("test.join", [owner, ready = go.get_future()]() mutable { ready.wait(); });
    owner.reset();
    go.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The thread's handle has been given away, so the test cannot join it and polls the flag
    // instead, for at most ten seconds.
    while (!handedOver->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(handedOver->load());
}

TEST(Guarded, CountsExactlyUnderContention) {
    Guarded<long> counter(0);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The temporary returned by lock() lives to the end of the statement, so the read, the
            // addition and the write happen under one lock. Taking the lock separately for reading
            // and writing would lose counts.
            for (int i = 0; i < 10000; ++i) *counter.lock() += 1;
        });
    // Destroying the jthreads joins them, so all 8 x 10000 additions are done before the total is
    // read.
    threads.clear();
    EXPECT_EQ(counter.get(), 80000);
}

}  // namespace
}  // namespace cvl
