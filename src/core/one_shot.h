#pragma once

#include <QString>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>

#include "core/clock.h"

// A value that arrives once (a reply, a connection result), awaited with a time limit on the
// project clock. complete()/fail() after the first outcome are ignored; so is a late outcome
// after the waiter timed out.
template <typename T> class OneShot {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;
        Timer timer;
        bool timedOut = false;

        bool done() const { return value.has_value() || error != nullptr; }
        void wake() {
            timer.reset();
            if (auto h = waiter) {
                waiter = nullptr;
                h.resume();
            }
        }
    };

public:
    bool isDone() const { return _state->done(); }

    void complete(T value) {
        if (_state->done() || _state->timedOut)
            return;
        _state->value = std::move(value);
        auto keep = _state;
        keep->wake();
    }

    void fail(std::exception_ptr error) {
        if (_state->done() || _state->timedOut)
            return;
        _state->error = std::move(error);
        auto keep = _state;
        keep->wake();
    }

    class Awaiter {
    public:
        Awaiter(std::shared_ptr<State> state, Duration limit, QString message)
            : _state(std::move(state)), _limit(limit), _message(std::move(message)) {}
        bool await_ready() const noexcept { return _state->done(); }
        void await_suspend(std::coroutine_handle<> handle) {
            _state->waiter = handle;
            std::weak_ptr<State> weak = _state;
            _state->timer = appClock().singleShot(_limit, [weak] {
                auto s = weak.lock();
                if (!s || s->done() || !s->waiter)
                    return;
                s->timedOut = true;
                auto h = s->waiter;
                s->waiter = nullptr;
                h.resume();
            });
        }
        T await_resume() {
            if (_state->value)
                return std::move(*_state->value);
            if (_state->error)
                std::rethrow_exception(_state->error);
            throw TimeoutError(_message);
        }

    private:
        std::shared_ptr<State> _state;
        Duration _limit;
        QString _message;
    };

    // Waits for the outcome for at most `limit`; raises TimeoutError(message) on expiry.
    Awaiter wait(Duration limit, QString message) { return Awaiter(_state, limit, std::move(message)); }

private:
    std::shared_ptr<State> _state = std::make_shared<State>();
};
