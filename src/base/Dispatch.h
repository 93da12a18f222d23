#pragma once
// The few threading pieces every layer shares: thread names, state that carries its own mutex,
// one bounded blocking queue type for every thread boundary, and a named serial queue (a worker
// thread that runs posted tasks one after another, in order).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace cvl {

// A thread's name as `top -H`, `ps -L` and debuggers show it. Linux keeps 15 characters, so a
// longer name does not compile. Names say what the thread does: "cvl.read.video", "cvl.camera".
class ThreadName {
public:
    template <std::size_t N>
    consteval ThreadName(const char (&text)[N]) : text_(text) {
        // Reaching the throw makes the call no constant expression: a compile error at the caller.
        if (N - 1 > 15) throw "a thread name has at most 15 characters";
    }
    const char* c_str() const { return text_; }

private:
    const char* text_;
};

// Names the calling thread.
void nameThisThread(ThreadName name);

// The one way to start a thread: it names itself before anything else, and whoever keeps the
// jthread owns it (requests its stop and joins it when dropped). The body may take the stop token.
template <class F>
std::jthread namedThread(ThreadName name, F body) {
    return std::jthread([name, body = std::move(body)](std::stop_token stop) mutable {
        nameThisThread(name);
        if constexpr (std::is_invocable_v<F&, std::stop_token>)
            body(std::move(stop));
        else
            body();
    });
}

// For a thread whose owner is destroyed on that very thread (a completion that lets the owner go),
// where it cannot be joined: the program's joiner thread takes it over and joins it once it ends.
// The joiner is made on first use and joined when the program exits.
void joinElsewhere(std::jthread thread);

// Runs `work` on a named thread of its own; the future gives its result or rethrows its failure.
// As with std::async, the future owns the thread: dropping it without get() waits for the work.
template <class F>
auto namedAsync(ThreadName name, F work) {
    return std::async(std::launch::async, [name, work = std::move(work)]() mutable {
        nameThisThread(name);
        return work();
    });
}

// Shared state travels with its mutex; the lock object is the only way in.
//   Guarded<Stats> stats;  stats.lock()->dropped += 1;
template <class T>
class Guarded {
public:
    class Locked {
    public:
        T* operator->() { return value_; }
        T& operator*() { return *value_; }

    private:
        friend class Guarded;
        Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    Locked lock() { return Locked(mutex_, value_); }

    // Copies the value out under the lock.
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

// Bounded FIFO between threads.
//  - push blocks while full; tryPush never blocks (a real-time producer drops instead).
//  - close(): no more pushes; pop drains what is queued, then answers empty (end of stream).
//  - cancel(): drops everything queued and wakes every waiter; push and pop answer at once from then.
// Both are idempotent and may be called from any thread; a closed or cancelled queue stays so until
// reopen().
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    bool push(T item) {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
        if (closed_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }

    // Waits until a push would not wait; false when the queue is closed or cancelled.
    bool waitForRoom() {
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return items_.size() < capacity_ || closed_; });
        return !closed_;
    }

    bool tryPush(T item) {
        std::lock_guard lock(mutex_);
        if (closed_ || items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }

    // Empty optional: closed and drained, or cancelled.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        notFull_.notify_one();
        return item;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    void cancel() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
            notEmpty_.notify_all();
            notFull_.notify_all();
        }
        // Items are destroyed outside the lock: their destructors may take other locks.
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    std::size_t capacity() const { return capacity_; }

    // Empties the queue and opens it again after a close or a cancel. Only while no producer uses
    // it (a reader's seek in place, whose producer is waiting for its next range); a consumer
    // waiting in pop meanwhile simply receives the new stream.
    void reopen() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(items_);
            closed_ = false;
            notFull_.notify_all();
        }
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<T> items_;
    bool closed_ = false;
};

// A named worker thread that runs posted tasks one at a time, in the order posted. Tasks must
// handle their own errors: one that throws anyway is stopped there so the queue keeps running.
// Destruction runs the tasks already posted, then joins; posting from a task of the same queue
// during destruction is allowed but those tasks run too. Never destroy a queue from its own thread.
class SerialQueue {
public:
    // The thread is named "cvl." and the label's last part ("com.lumenwright.corvella.compositor"
    // runs on "cvl.compositor"), cut to 15 characters; the second form names it.
    explicit SerialQueue(std::string label);
    SerialQueue(std::string label, ThreadName thread);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void post(std::function<void()> task);

    // Runs the task on the queue and waits for it. Calling it from the queue's own thread runs
    // the task in place (it would otherwise wait on itself).
    void sync(const std::function<void()>& task);

    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run(std::stop_token stop);
    void begin(const std::string& threadName);

    std::string label_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> tasks_;
    std::jthread thread_;
};

}  // namespace cvl
