#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/clock.h"

// Repeating callbacks that only keep a cadence (status reports, periodic log lines) for many
// printers at once. Their due times fall on whole seconds of the process clock's monotonic scale
// and one clock timer serves them all, so every callback due in the same second runs in one pass
// of one event-loop wake-up, instead of one timer and one wake-up per printer.
//
// A callback first runs `period` after every() (rounded up to the next whole second), then every
// `period` (whole seconds, at least one). Callbacks due in one pass run as separate timers would
// fire: by due time, then the one started or run longest ago first. A callback may cancel or
// destroy any handle, its own included, and start new ones; a handle cancelled during a pass does
// not run later in that pass.
class CadenceTicker {
public:
    static constexpr Duration granularity = std::chrono::seconds(1);

    // The ticker of the process (it arms its timer on the installed clock).
    static CadenceTicker& shared();

    Timer every(Duration period, std::function<void()> callback);

    // Callbacks registered and not cancelled (tests).
    int activeCount() const { return int(_entries.size()); }

private:
    struct Entry;
    class Handle;

    static qint64 roundUp(qint64 ms);
    void remove(const std::shared_ptr<Entry>& entry);
    void arm();
    void fire();

    std::vector<std::shared_ptr<Entry>> _entries;
    quint64 _sequence = 0;
    Timer _timer;
    qint64 _timerDue = 0;
    const Clock* _timerClock = nullptr;
};
