#pragma once
// Small awaiters that let the controller's coroutines wait on completion callbacks and on work done
// off the main thread, resuming on the main thread's event loop.
//
//   bool ok = co_await answerOf<bool>([&](auto answer) { webcam->start(path, answer); });
//   auto content = co_await offMainThread([] { return listSomething(); });   // Outcome<T>
//
// The callback may be called on any thread, also before the operation returns, and must be called
// exactly once; the coroutine always resumes later, from the main thread's event loop (never inside
// the callback). A QCoreApplication must exist.

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace cvl {

template <typename T>
class AnswerAwaiter {
public:
    using Answer = std::function<void(T)>;
    explicit AnswerAwaiter(std::function<void(Answer)> begin) : begin_(std::move(begin)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        state_->handle = handle;
        auto state = state_;
        begin_([state](T value) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [state, value = std::move(value)]() mutable {
                    state->value.emplace(std::move(value));
                    state->handle.resume();
                },
                Qt::QueuedConnection);
        });
    }
    T await_resume() { return std::move(*state_->value); }

private:
    struct State {
        std::coroutine_handle<> handle;
        std::optional<T> value;
    };
    std::function<void(Answer)> begin_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <typename T>
AnswerAwaiter<T> answerOf(std::function<void(std::function<void(T)>)> begin) {
    return AnswerAwaiter<T>(std::move(begin));
}

// A value made off the main thread, or the exception that making it threw.
template <typename T>
struct Outcome {
    std::variant<T, std::exception_ptr> result;
    bool ok() const { return result.index() == 0; }
    T& value() { return std::get<0>(result); }
    std::exception_ptr error() const { return ok() ? nullptr : std::get<1>(result); }
};

// Runs `work` on the global thread pool.
template <typename F, typename T = std::invoke_result_t<F>>
AnswerAwaiter<Outcome<T>> offMainThread(F work) {
    return AnswerAwaiter<Outcome<T>>([work = std::move(work)](std::function<void(Outcome<T>)> answer) mutable {
        QThreadPool::globalInstance()->start([work = std::move(work), answer = std::move(answer)]() mutable {
            Outcome<T> out{std::exception_ptr()};
            try {
                out.result.template emplace<0>(work());
            } catch (...) {
                out.result.template emplace<1>(std::current_exception());
            }
            answer(std::move(out));
        });
    });
}

}  // namespace cvl
