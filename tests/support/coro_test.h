#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

#include "core/manual_clock.h"

namespace coro_test_detail {
template <typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error,
                          bool* done) {
    try {
        value->emplace(co_await task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}
QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr* error, bool* done);
void spinUntil(const bool& done);
} // namespace coro_test_detail

// Runs a coroutine to completion on the event loop and returns its result or rethrows its
// failure. (QCoro::waitFor never returns when the task throws.)
template <typename T> T runTask(QCoro::Task<T> task) {
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        coro_test_detail::captureVoid(std::move(task), &error, &done);
        coro_test_detail::spinUntil(done);
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        coro_test_detail::capture<T>(std::move(task), &value, &error, &done);
        coro_test_detail::spinUntil(done);
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

// Processes events until `done` holds or `timeoutMs` of real time pass; returns `done()`.
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Processes pending events once (I/O that is already ready, deferred deletes).
void processEvents(int forMs = 0);

// Advances a manual clock in small steps, letting real I/O complete between them.
void advanceWithEvents(ManualClock& clock, Duration total, Duration step = Duration(100));
