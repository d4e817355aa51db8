/*
 * Nested event loops for a bounded time: spin polls a condition, runFor just waits.
 */
#include "event_spin.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

bool spin(const std::function<bool()>& done, int timeoutMs) {
    QTimer wake;
    wake.start(50);
    QElapsedTimer t;
    t.start();
    // Each pass runs a fresh loop that the 50 ms timer quits, so done and the deadline get
    // rechecked.
    while (!done() && t.elapsed() < timeoutMs) {
        QEventLoop loop;
        QObject::connect(&wake, &QTimer::timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}
