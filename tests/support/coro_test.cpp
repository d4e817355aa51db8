/*
 * Event-loop helpers for tests: waiting on a condition under a real-time limit, pumping events for
 * a while, and stepping a manual clock while real I/O runs. The coroutine wrappers record a task's
 * result or exception and set a flag that runTask spins on.
 */
#include "support/coro_test.h"

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Objects queued with deleteLater are destroyed here too, so a condition that waits on
        // such a deletion can become true.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!done())
            QThread::usleep(200);
    }
    return true;
}

void processEvents(int forMs) {
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (timer.elapsed() < forMs);
}

void advanceWithEvents(ManualClock& clock, Duration total, Duration step) {
    Duration done(0);
    while (done < total) {
        // The last step is shortened: a total of 250 with a step of 100 advances 100, 100, then
        // 50.
        const Duration s = std::min(step, total - done);
        clock.advance(s);
        done += s;
        processEvents();
    }
}

namespace coro_test_detail {

QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr* error, bool* done) {
    try {
        co_await task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
}

void spinUntil(const bool& done) {
    // processEvents(flags, maxtime) ignores WaitForMoreEvents and would spin the CPU.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

} // namespace coro_test_detail
