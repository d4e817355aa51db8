#pragma once

#include <coroutine>
#include <deque>
#include <memory>

// Runs asynchronous work strictly one piece after another on the event loop:
//
//     auto slot = co_await _queue.acquire();   // waits for every earlier holder
//     ...                                      // the slot is released when `slot` goes away
//
// A failing holder releases its slot like any other, so one failure never blocks the next.
// reset() starts a fresh queue: later work no longer waits for work already queued.
class SerialQueue {
    struct State {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiters;
    };

public:
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<State> state) : _state(std::move(state)) {}
        Slot(Slot&& other) noexcept : _state(std::move(other._state)) {}
        Slot& operator=(Slot&& other) noexcept {
            if (this != &other) {
                release();
                _state = std::move(other._state);
            }
            return *this;
        }
        ~Slot() { release(); }
        void release() {
            auto state = std::move(_state);
            if (!state)
                return;
            if (state->waiters.empty()) {
                state->busy = false;
                return;
            }
            auto next = state->waiters.front(); // the slot passes on: busy stays set
            state->waiters.pop_front();
            next.resume();
        }

    private:
        std::shared_ptr<State> _state;
    };

    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state) : _state(std::move(state)) {}
        bool await_ready() {
            if (_state->busy)
                return false;
            _state->busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> handle) { _state->waiters.push_back(handle); }
        Slot await_resume() { return Slot(_state); }

    private:
        std::shared_ptr<State> _state;
    };

    Awaiter acquire() { return Awaiter(_state); }
    void reset() { _state = std::make_shared<State>(); }
    bool busy() const { return _state->busy; }

private:
    std::shared_ptr<State> _state = std::make_shared<State>();
};
