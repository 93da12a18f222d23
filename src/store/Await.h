#pragma once
// The one way a main-thread object waits for something that happens elsewhere: work run on the
// work pool, or a completion callback called from any thread. Either way the answer reaches the
// main thread through its event loop, and only while the object that waits (the context) still
// exists.
//
//   auto listing = offMainThread(this, "cvl.list", [] { return listSomething(); });
//   Outcome<Content> content = co_await listing;         // inside a coroutine of `this`
//
//   auto seeking = answerOf<bool>(this, [&](auto answer) { player->seek(x, answer); });
//   bool done = co_await seeking;
//
// Lifetime: should the context go before the answer is there, the waiting coroutine ends with it
// (nothing after the co_await runs; its frame is destroyed, by its task object when one is still
// held) and the answer is dropped: a coroutine is never resumed into a dead object. A coroutine
// that awaits such a task is not resumed either. Its own guard after a co_await is then only
// needed for other objects it uses.
//
// Plain callbacks (no coroutine) use the same road: runOffMainThread and onMainThread.
//
// Main thread only, except onMainThread and the answer callbacks, which any thread may call.
// A QCoreApplication must exist.

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/Dispatch.h"

namespace cvl {

// The threads that work waited on by main-thread objects runs on. They block on the disk, the X
// server or a whole export for long stretches, so the pool holds more threads than there are
// cores. Made on first use; at the end of the program it waits for the work still running.
QThreadPool& workPool();

// Runs `fn` on the main thread from its event loop, unless `context` is gone by then. Any thread;
// `context` must be a pointer made on the main thread (a QPointer copied from there).
void onMainThread(QPointer<QObject> context, std::function<void()> fn);

// A value made off the main thread, or the exception that making it threw.
template <typename T>
struct Outcome {
    std::variant<T, std::exception_ptr> result;
    bool ok() const { return result.index() == 0; }
    T& value() { return std::get<0>(result); }
    std::exception_ptr error() const { return ok() ? nullptr : std::get<1>(result); }
};

// Says when work handed to the pool has ended; an owner whose destructor must not leave the work
// running (an export writing a file) waits on it. Empty: nothing was started.
class WorkEnd {
public:
    WorkEnd() = default;
    explicit WorkEnd(std::shared_future<void> end) : end_(std::move(end)) {}
    // Blocks until the work has returned (its answer may still be on its way to the main thread).
    void wait() const {
        if (end_.valid()) end_.wait();
    }

private:
    std::shared_future<void> end_;
};

// Runs `work` on the work pool, on a thread named `name` while it runs; `then` receives its
// Outcome on the main thread, from the event loop, unless `context` is gone by then.
template <typename F, typename Then, typename T = std::invoke_result_t<F&>>
WorkEnd runOffMainThread(QObject* context, ThreadName name, F work, Then then) {
    auto ended = std::make_shared<std::promise<void>>();
    WorkEnd end(ended->get_future().share());
    QPointer<QObject> guard(context);
    workPool().start([name, work = std::move(work), then = std::move(then), guard, ended]() mutable {
        nameThisThread(name);
        auto out = std::make_shared<Outcome<T>>(Outcome<T>{std::exception_ptr()});
        try {
            out->result.template emplace<0>(work());
        } catch (...) {
            out->result.template emplace<1>(std::current_exception());
        }
        nameThisThread("cvl.pool");
        onMainThread(guard, [then = std::move(then), out]() mutable { then(std::move(*out)); });
        ended->set_value();
    });
    return end;
}

namespace await_detail {

// Ends a coroutine that will never be answered. A QCoro task's frame belongs to the task object as
// long as that exists (a caller may still hold it): the frame is then marked and the task object
// destroys it when it goes; otherwise it is destroyed here.
template <typename Promise>
void dropFrame(std::coroutine_handle<> frame) {
    auto typed = std::coroutine_handle<Promise>::from_address(frame.address());
    if constexpr (requires(Promise & p) { p.setDestroyHandle(); }) {
        if (!typed.promise().setDestroyHandle()) return;
    }
    typed.destroy();
}

// A child of the context that holds the suspended coroutine: when the context goes, its children
// go with it, and the coroutine, which can never be answered now, ends without running on.
class Suspended : public QObject {
public:
    template <typename Promise>
    Suspended(QObject* context, std::coroutine_handle<Promise> handle)
        : QObject(context), handle_(handle), drop_(&dropFrame<Promise>) {}
    ~Suspended() override {
        if (auto handle = std::exchange(handle_, {})) drop_(handle);
    }
    std::coroutine_handle<> take() { return std::exchange(handle_, {}); }

private:
    std::coroutine_handle<> handle_;
    void (*drop_)(std::coroutine_handle<>);
};

template <typename T>
struct Slot {
    QPointer<Suspended> suspended;  // main thread only
    std::optional<T> value;
};

// Resumes the coroutine waiting in `slot` with `value`; main thread, from the event loop.
template <typename T>
void resume(const std::shared_ptr<Slot<T>>& slot, T value) {
    Suspended* suspended = slot->suspended.data();
    if (!suspended) return;  // answered already, or the context is gone
    std::coroutine_handle<> handle = suspended->take();
    delete suspended;
    slot->value.emplace(std::move(value));
    handle.resume();
}

}  // namespace await_detail

// Waits for a completion callback. `begin` starts the operation and hands it the answer, which may
// be called on any thread, also before `begin` returns; only its first call counts.
template <typename T>
class AnswerAwaiter {
public:
    using Answer = std::function<void(T)>;
    AnswerAwaiter(QObject* context, std::function<void(Answer)> begin) : context_(context), begin_(std::move(begin)) {}

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) {
        slot_->suspended = new await_detail::Suspended(context_, handle);
        QPointer<QObject> context(context_);
        begin_([context, slot = slot_](T value) {
            onMainThread(context,
                         [slot, value = std::move(value)]() mutable { await_detail::resume(slot, std::move(value)); });
        });
    }
    T await_resume() { return std::move(*slot_->value); }

private:
    QObject* context_;
    std::function<void(Answer)> begin_;
    std::shared_ptr<await_detail::Slot<T>> slot_ = std::make_shared<await_detail::Slot<T>>();
};

template <typename T>
AnswerAwaiter<T> answerOf(QObject* context, std::function<void(std::function<void(T)>)> begin) {
    return AnswerAwaiter<T>(context, std::move(begin));
}

// Waits for work run on the work pool; co_await gives its Outcome. The work starts when the awaiter
// is made, so end() can be kept before the coroutine suspends.
template <typename T>
class WorkAwaiter {
public:
    template <typename F>
    WorkAwaiter(QObject* context, ThreadName name, F work) : context_(context) {
        end_ = runOffMainThread(context, name, std::move(work),
                                [slot = slot_](Outcome<T> out) { await_detail::resume(slot, std::move(out)); });
    }

    bool await_ready() const noexcept { return false; }
    // The answer comes from the event loop, which cannot run before the coroutine suspends here.
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> handle) {
        slot_->suspended = new await_detail::Suspended(context_, handle);
    }
    Outcome<T> await_resume() { return std::move(*slot_->value); }

    const WorkEnd& end() const { return end_; }

private:
    QObject* context_;
    std::shared_ptr<await_detail::Slot<Outcome<T>>> slot_ = std::make_shared<await_detail::Slot<Outcome<T>>>();
    WorkEnd end_;
};

template <typename F, typename T = std::invoke_result_t<F&>>
WorkAwaiter<T> offMainThread(QObject* context, ThreadName name, F work) {
    return WorkAwaiter<T>(context, name, std::move(work));
}

}  // namespace cvl
