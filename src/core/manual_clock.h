#pragma once

#include "core/clock.h"

#include <map>

// Virtual time for tests: nothing happens until advance() moves the clock, and then every due
// timer fires in order of its due time (ties in the order they were started). Callbacks run
// synchronously inside advance(), so coroutines sleeping on this clock resume there.
class ManualClock : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 3, 1), QTime(12, 0)));
    ~ManualClock() override;

    QDateTime now() const override;
    qint64 monotonicMs() const override;
    Timer singleShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration interval, std::function<void()> callback) override;

    // Moves time forward by `step`, firing every timer that falls due on the way.
    void advance(Duration step);
    // Moves only the wall time of now() (a clock correction, a resumed laptop): the monotonic
    // reading and the timers stay where they are.
    void shiftWallTime(Duration offset);
    // Fires the next pending timer, moving time to its due time; false when none is pending.
    bool fireNext();
    // Time left until the next pending timer fires.
    std::optional<Duration> nextDelay() const;
    int pendingTimers() const;

    // Installs itself as the process clock for its lifetime.
    class Scope;

private:
    struct Entry;
    class Handle;
    Timer add(Duration delay, Duration period, std::function<void()> callback);
    void fire(const std::shared_ptr<Entry>& entry);

    QDateTime _start;
    qint64 _wallOffsetMs = 0;
    qint64 _elapsedMs = 0;
    quint64 _sequence = 0;
    std::map<std::pair<qint64, quint64>, std::shared_ptr<Entry>> _queue;
};

class ManualClock::Scope {
public:
    explicit Scope(ManualClock& clock) { Clock::install(&clock); }
    ~Scope() { Clock::install(nullptr); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};
