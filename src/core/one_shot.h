#pragma once

#include <QCoreApplication>
#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/clock.h"

// The project's one way of waiting for an outcome with a deadline. Everything that waits for
// "a value, a failure, or the end of a time limit" (OneShot, Clock::withTimeout, a connect
// attempt) goes through DeadlineAwaiter, so they all resume the same way:
//
// - the waiting coroutine never resumes inside the code that settles the outcome (complete(),
//   fail(), a destructor closing its waits, a timer callback): the resumption is posted to the
//   event loop, so the settling code finishes first and the waiter then sees the world as it is;
// - the first of value, failure and expiry wins; later ones are ignored;
// - if the waiting coroutine's frame is destroyed while it waits, its deadline timer goes with
//   it and nothing is resumed.
//
// The waiter resumes after an event-loop pass: like after any co_await, it re-checks its owner
// (QPointer or Lifetime::Guard) before touching anything.
namespace deadline_detail {

template <typename T> using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T> struct Outcome {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
    bool expired = false;
    std::coroutine_handle<> waiter;
    Timer deadline;

    bool over() const { return value.has_value() || error != nullptr || expired; }
};

// Posts the resumption of the waiter (if any) to the event loop.
template <typename T> void resumeLater(const std::shared_ptr<Outcome<T>>& outcome) {
    outcome->deadline.reset();
    if (!outcome->waiter)
        return;
    auto resume = [outcome] {
        if (auto handle = std::exchange(outcome->waiter, nullptr))
            handle.resume();
    };
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(resume), Qt::QueuedConnection);
    else
        resume();
}

} // namespace deadline_detail

// Awaits an Outcome for at most `limit` (no limit when empty); raises TimeoutError(message) on
// expiry, the failure when it failed, else gives the value.
template <typename T> class DeadlineAwaiter {
    using Outcome = deadline_detail::Outcome<T>;

public:
    DeadlineAwaiter(std::shared_ptr<Outcome> outcome, std::optional<Duration> limit, QString message,
                    Clock& clock = appClock())
        : _outcome(std::move(outcome)), _limit(limit), _message(std::move(message)), _clock(clock) {}
    DeadlineAwaiter(DeadlineAwaiter&&) = default; // only before it suspends
    DeadlineAwaiter& operator=(DeadlineAwaiter&&) = delete;
    ~DeadlineAwaiter() {
        // The frame went away while waiting: nothing may resume it any more.
        if (_suspended && _outcome->waiter == _handle) {
            _outcome->waiter = nullptr;
            _outcome->deadline.reset();
        }
    }

    bool await_ready() const noexcept { return _outcome->over(); }
    void await_suspend(std::coroutine_handle<> handle) {
        _handle = handle;
        _suspended = true;
        _outcome->waiter = handle;
        if (!_limit)
            return;
        std::weak_ptr<Outcome> weak = _outcome;
        _outcome->deadline = _clock.singleShot(*_limit, [weak] {
            auto outcome = weak.lock();
            if (!outcome || outcome->over())
                return;
            outcome->expired = true;
            deadline_detail::resumeLater(outcome);
        });
    }
    T await_resume() {
        if (_outcome->value) {
            if constexpr (std::is_void_v<T>)
                return;
            else
                return std::move(*_outcome->value);
        }
        if (_outcome->error)
            std::rethrow_exception(_outcome->error);
        throw TimeoutError(_message);
    }

private:
    std::shared_ptr<Outcome> _outcome;
    std::optional<Duration> _limit;
    QString _message;
    Clock& _clock;
    std::coroutine_handle<> _handle;
    bool _suspended = false;
};

// A value that arrives once (a reply, a connection result), awaited through DeadlineAwaiter.
// complete()/fail() after the first outcome are ignored; so is a late outcome after the waiter
// timed out. One coroutine waits at a time.
template <typename T> class OneShot {
    using Outcome = deadline_detail::Outcome<T>;

public:
    bool isDone() const { return _outcome->over(); }

    void complete(deadline_detail::Stored<T> value) requires(!std::is_void_v<T>) {
        if (_outcome->over())
            return;
        _outcome->value.emplace(std::move(value));
        deadline_detail::resumeLater(_outcome);
    }
    void complete() requires std::is_void_v<T> {
        if (_outcome->over())
            return;
        _outcome->value.emplace();
        deadline_detail::resumeLater(_outcome);
    }

    void fail(std::exception_ptr error) {
        if (_outcome->over())
            return;
        _outcome->error = std::move(error);
        deadline_detail::resumeLater(_outcome);
    }

    // Waits for the outcome for at most `limit` on `clock`; raises TimeoutError(message) on expiry.
    DeadlineAwaiter<T> wait(Duration limit, QString message, Clock& clock = appClock()) {
        return DeadlineAwaiter<T>(_outcome, limit, std::move(message), clock);
    }
    // Waits without a time limit (the settling side guarantees an outcome).
    DeadlineAwaiter<T> wait() { return DeadlineAwaiter<T>(_outcome, std::nullopt, QString()); }

private:
    std::shared_ptr<Outcome> _outcome = std::make_shared<Outcome>();
};

namespace deadline_detail {

template <typename T> QCoro::Task<void> settleFrom(QCoro::Task<T> task, std::shared_ptr<OneShot<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await task;
            outcome->complete();
        } else {
            outcome->complete(co_await task);
        }
    } catch (...) {
        outcome->fail(std::current_exception());
    }
}

} // namespace deadline_detail

template <typename T>
QCoro::Task<T> Clock::withTimeout(QCoro::Task<T> task, Duration limit, QString message) {
    auto outcome = std::make_shared<OneShot<T>>();
    // Dropping the returned task leaves the work going; it holds the outcome it settles.
    deadline_detail::settleFrom<T>(std::move(task), outcome);
    if constexpr (std::is_void_v<T>)
        co_await outcome->wait(limit, std::move(message), *this);
    else
        co_return co_await outcome->wait(limit, std::move(message), *this);
}
