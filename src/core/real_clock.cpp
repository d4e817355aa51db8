#include "core/real_clock.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

namespace {

class QtTimerHandle : public TimerHandle {
public:
    QtTimerHandle(Duration delay, bool repeat, std::function<void()> callback) : _timer(new QTimer) {
        // One-shot timers guard minimums (sleeps, time-outs) and stay precise. Repeating timers
        // of a second or more only keep a cadence: coarse ones let Qt wake the loop once for
        // many of them, which matters with hundreds of printers.
        _timer->setTimerType(repeat && delay >= std::chrono::seconds(1) ? Qt::CoarseTimer : Qt::PreciseTimer);
        _timer->setSingleShot(!repeat);
        _timer->setInterval(static_cast<int>(std::max<qint64>(0, delay.count())));
        QObject::connect(_timer, &QTimer::timeout, _timer, [cb = std::move(callback)] { cb(); });
        _timer->start();
    }
    ~QtTimerHandle() override {
        // The callback may be the one destroying us: let the event loop delete the QTimer.
        if (_timer) {
            _timer->stop();
            _timer->deleteLater();
        }
    }
    void cancel() override {
        if (_timer)
            _timer->stop();
    }
    bool isActive() const override { return _timer && _timer->isActive(); }

private:
    QPointer<QTimer> _timer;
};

} // namespace

QDateTime RealClock::now() const {
    return QDateTime::currentDateTime();
}

qint64 RealClock::epochMs() const {
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 RealClock::monotonicMs() const {
    static QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return started.elapsed();
}

Timer RealClock::singleShot(Duration delay, std::function<void()> callback) {
    return std::make_unique<QtTimerHandle>(delay, false, std::move(callback));
}

Timer RealClock::periodic(Duration interval, std::function<void()> callback) {
    return std::make_unique<QtTimerHandle>(interval, true, std::move(callback));
}
