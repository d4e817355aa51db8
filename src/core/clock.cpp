/*
 * Chooses the process-wide clock: the installed one if any, otherwise a real clock built on first
 * use.
 */
#include "core/clock.h"

#include "core/real_clock.h"

namespace {
Clock* installedClock = nullptr;
}

QCoro::Task<void> Clock::sleep(Duration delay) {
    co_await clock_detail::SleepAwaiter(*this, delay);
}

Clock& Clock::instance() {
    if (installedClock)
        return *installedClock;
    static RealClock real;
    return real;
}

void Clock::install(Clock* clock) {
    installedClock = clock;
}
