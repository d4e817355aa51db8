#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/roredi_error.h"

using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

// A running timer. Destroying the handle cancels it, so a timer never outlives its owner.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};
using Timer = std::unique_ptr<TimerHandle>;

// Raised by Clock::withTimeout when the awaited work did not finish in time.
class TimeoutError : public RorediError {
public:
    using RorediError::RorediError;
};

// All time in logic code goes through this interface: the local "now", a monotonic reading,
// timers and sleeps. The real clock runs on the Qt event loop; tests install a ManualClock and
// advance virtual time instead of waiting.
class Clock {
public:
    virtual ~Clock() = default;

    // Current local date and time.
    virtual QDateTime now() const = 0;
    // Milliseconds on a monotonic scale, for measuring durations.
    virtual qint64 monotonicMs() const = 0;
    // The same reading as a duration since the scale's origin: what silences and waits are
    // measured with (never the wall time of now(), which may jump).
    Duration monotonic() const { return Duration(monotonicMs()); }
    // The instant of now() in milliseconds since the Unix epoch, without a local-time conversion
    // where the clock can avoid one (log stamps).
    virtual qint64 epochMs() const { return now().toMSecsSinceEpoch(); }

    // Calls `callback` once after `delay`. The callback may destroy the returned handle.
    virtual Timer singleShot(Duration delay, std::function<void()> callback) = 0;
    // Calls `callback` every `interval` until the handle is cancelled or destroyed.
    virtual Timer periodic(Duration interval, std::function<void()> callback) = 0;

    // Suspends the calling coroutine for `delay`. If the coroutine's frame is destroyed while it
    // sleeps, the timer is cancelled with it.
    QCoro::Task<void> sleep(Duration delay);

    // Awaits `task`, but gives up after `limit` and raises TimeoutError(message). The work itself
    // cannot be cancelled: it runs on detached and its result is dropped. Resumes like every
    // deadline wait (DeadlineAwaiter, core/one_shot.h): from the event loop, after the work
    // finished or the limit passed.
    template <typename T> QCoro::Task<T> withTimeout(QCoro::Task<T> task, Duration limit, QString message);

    // The process-wide clock: the real one unless a test installed another.
    static Clock& instance();
    // Installs `clock` (not owned) as the process-wide clock; nullptr restores the real one.
    static void install(Clock* clock);
};

inline Clock& appClock() {
    return Clock::instance();
}

namespace clock_detail {

class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Duration delay) : _clock(clock), _delay(delay) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        _timer = _clock.singleShot(_delay, [handle] { handle.resume(); });
    }
    void await_resume() noexcept {}

private:
    Clock& _clock;
    Duration _delay;
    Timer _timer;
};

} // namespace clock_detail

// DeadlineAwaiter and the definition of withTimeout; included here so that every user of the
// clock can use withTimeout.
#include "core/one_shot.h"
