/*
 * Runs posted tasks one at a time, in the order they were queued, on a thread the queue owns.
 * post() hands a task over under the mutex and returns, while sync() takes the same path but waits
 * for the outcome. Destruction lets tasks already queued run first.
 */
#include "media/Dispatch.h"

#include <pthread.h>

#include <future>

namespace cvl {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    // Thread names are limited to 15 characters; the end of a reverse-DNS label says the most.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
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
    // Queuing here and then waiting would block the very thread that has to run the task.
    if (isCurrent()) {
        task();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference works because finished.get() holds this frame until the task has
    // ended; it also rethrows what the task threw.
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
            // Once stop is requested this no longer blocks, so the loop drains what is left before
            // returning.
            wake_.wait(lock, stop, [&] { return !tasks_.empty(); });
            if (tasks_.empty()) return;  // stop requested and nothing left to run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {}
    }
}

}  // namespace cvl
