/*
 * Starts a QCoro task at once by handing it to the run() coroutine, which records its value or
 * exception and then marks it done in a State shared with the PendingTask handle. Tests can then
 * poll done() while they move a clock or spin the event loop. They read the outcome later without
 * awaiting anything.
 */
#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/roredi_error.h"

// A coroutine started now and observed later, for tests that move a manual clock while it runs:
//
//     auto hello = startTask(hub.hello(payload));
//     manual.advance(30s);
//     ASSERT_TRUE(waitUntil([&] { return hello.done(); }));
//     EXPECT_EQ(hello.errorText(), "Ostrel hello timed out");
template <typename T> class PendingTask {
    struct State {
        bool done = false;
        std::exception_ptr error;
        // For a void task this is a placeholder bool that nothing reads; otherwise the optional
        // stays empty until the task returns a value.
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    };

public:
    explicit PendingTask(QCoro::Task<T> task) : _state(std::make_shared<State>()) {
        run(std::move(task), _state);
    }

    bool done() const { return _state->done; }
    bool failed() const { return _state->done && _state->error; }
    QString errorText() const { return _state->error ? ::errorText(_state->error) : QString(); }
    // Only exists for non-void T and is meant for after done(); a stored failure is rethrown as
    // the original exception, not as text.
    template <typename U = T> const std::enable_if_t<!std::is_void_v<U>, U>& value() const {
        if (_state->error)
            std::rethrow_exception(_state->error);
        return *_state->value;
    }

private:
    // The State is passed as its own shared_ptr copy, so the coroutine writes through a pointer
    // that does not depend on the PendingTask object.
    static QCoro::Task<void> run(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            if constexpr (std::is_void_v<T>)
                co_await task;
            else
                state->value = co_await task;
        } catch (...) {
            state->error = std::current_exception();
        }
        // Set only after the value or the error is stored, so once done() is true, failed(),
        // errorText() and value() all see the final outcome.
        state->done = true;
    }

    std::shared_ptr<State> _state;
};

template <typename T> PendingTask<T> startTask(QCoro::Task<T> task) {
    return PendingTask<T>(std::move(task));
}
