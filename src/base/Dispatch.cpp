/*
 * Runs work on named threads and makes sure those threads are joined. A SerialQueue owns one
 * worker that takes tasks from a deque under a mutex, while sync() builds on post() and waits for
 * the result. Threads that cannot be joined by their owner go to a single process-wide Joiner.
 */
#include "base/Dispatch.h"

#include <pthread.h>

#include <future>
#include <vector>

namespace cvl {

void nameThisThread(ThreadName name) { pthread_setname_np(pthread_self(), name.c_str()); }

namespace {

class Joiner {
public:
    void adopt(std::jthread thread) {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(thread));
        // Started by the first thread handed over; run() then waits for the mutex held here.
        if (!thread_.joinable()) thread_ = namedThread("cvl.join", [this](std::stop_token stop) { run(stop); });
        wake_.notify_one();
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        // At exit the stop is asked for; what is waiting then is still joined.
        while (wake_.wait(lock, stop, [this] { return !waiting_.empty(); })) {
            std::vector<std::jthread> ended;
            ended.swap(waiting_);
            lock.unlock();
            // Destroying a jthread joins it, which can take long, so the mutex is free meanwhile
            // and adopt() does not wait.
            ended.clear();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::jthread> waiting_;
    std::jthread thread_;  // last: stopped and joined first
};

}  // namespace

void joinElsewhere(std::jthread thread) {
    static Joiner joiner;
    if (thread.joinable()) joiner.adopt(std::move(thread));
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    const std::size_t dot = label_.rfind('.');
    // "a.b.renderpipeline" becomes "cvl.renderpipel": Linux refuses a name over 15 characters
    // instead of cutting it.
    begin(("cvl." + (dot == std::string::npos ? label_ : label_.substr(dot + 1))).substr(0, 15));
}

SerialQueue::SerialQueue(std::string label, ThreadName thread) : label_(std::move(label)) { begin(thread.c_str()); }

void SerialQueue::begin(const std::string& threadName) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    pthread_setname_np(thread_.native_handle(), threadName.c_str());
}

SerialQueue::~SerialQueue() {
    thread_.request_stop();
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference works because the caller waits below. An exception travels through
    // the promise to get(), as run() would swallow it.
    post([&] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void SerialQueue::run(std::stop_token stop) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            // A stop request ends the wait even with tasks queued; they still run, one per turn,
            // until the deque is empty.
            wake_.wait(lock, stop, [&] { return !tasks_.empty(); });
            if (tasks_.empty()) return;  // stop requested and nothing left to run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            // Runs with the mutex released, so a task can post to its own queue.
            task();
        } catch (...) {}
    }
}

}  // namespace cvl
