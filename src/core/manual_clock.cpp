/*
 * Runs timers in virtual time for tests. Each timer is a shared Entry stored in a map keyed by
 * (due time, sequence), so the map's first element is the next timer to fire and equal due times
 * keep their start order. Handles hold only weak references and cancel by erasing that key.
 * advance() and fireNext() move the elapsed count and call fire(), which reschedules a periodic
 * entry under a fresh key before running its callback.
 */
#include "core/manual_clock.h"

struct ManualClock::Entry {
    qint64 due = 0;
    quint64 sequence = 0;
    Duration period{0};
    std::function<void()> callback;
    bool active = true;
};

class ManualClock::Handle : public TimerHandle {
public:
    Handle(ManualClock* clock, std::weak_ptr<Entry> entry) : _clock(clock), _entry(std::move(entry)) {}
    ~Handle() override { cancel(); }
    void cancel() override {
        if (auto e = _entry.lock()) {
            e->active = false;
            // The key is read from the entry because fire() changes due and sequence when it
            // reschedules a periodic timer.
            _clock->_queue.erase({e->due, e->sequence});
        }
    }
    bool isActive() const override {
        auto e = _entry.lock();
        return e && e->active;
    }

private:
    ManualClock* _clock;
    std::weak_ptr<Entry> _entry;
};

ManualClock::ManualClock(QDateTime start) : _start(std::move(start)) {}

ManualClock::~ManualClock() {
    for (auto& [key, entry] : _queue)
        entry->active = false;
}

QDateTime ManualClock::now() const {
    return _start.addMSecs(_elapsedMs + _wallOffsetMs);
}

void ManualClock::shiftWallTime(Duration offset) {
    _wallOffsetMs += offset.count();
}

qint64 ManualClock::monotonicMs() const {
    return _elapsedMs;
}

Timer ManualClock::singleShot(Duration delay, std::function<void()> callback) {
    return add(delay, Duration(0), std::move(callback));
}

Timer ManualClock::periodic(Duration interval, std::function<void()> callback) {
    // A zero or negative interval becomes 1 ms. A period of 0 would make fire() treat the timer as
    // a single shot.
    return add(interval, std::max(interval, Duration(1)), std::move(callback));
}

Timer ManualClock::add(Duration delay, Duration period, std::function<void()> callback) {
    auto entry = std::make_shared<Entry>();
    // Negative delays are clamped to zero. A zero-delay timer fires on the next advance(), even
    // advance(0), because its due time equals the target.
    entry->due = _elapsedMs + std::max<qint64>(0, delay.count());
    entry->sequence = ++_sequence;
    entry->period = period;
    entry->callback = std::move(callback);
    _queue[{entry->due, entry->sequence}] = entry;
    return std::make_unique<Handle>(this, entry);
}

void ManualClock::fire(const std::shared_ptr<Entry>& entry) {
    _queue.erase({entry->due, entry->sequence});
    if (entry->period.count() > 0) {
        entry->due += entry->period.count();
        // A fresh sequence number places the rescheduled timer after other timers already due at
        // the same time.
        entry->sequence = ++_sequence;
        _queue[{entry->due, entry->sequence}] = entry;
    } else {
        entry->active = false;
    }
    // Keep the callback alive even if the handle is destroyed from inside it.
    auto callback = entry->callback;
    callback();
}

void ManualClock::advance(Duration step) {
    const qint64 target = _elapsedMs + std::max<qint64>(0, step.count());
    while (!_queue.empty() && _queue.begin()->first.first <= target) {
        auto entry = _queue.begin()->second;
        // Time stops at each timer's due time while it fires, so a callback reading now() sees its
        // own moment. For example, during advance(1000) from 0, a timer due at 300 sees 300.
        _elapsedMs = std::max(_elapsedMs, entry->due);
        fire(entry);
    }
    _elapsedMs = target;
}

bool ManualClock::fireNext() {
    if (_queue.empty())
        return false;
    auto entry = _queue.begin()->second;
    _elapsedMs = std::max(_elapsedMs, entry->due);
    fire(entry);
    return true;
}

std::optional<Duration> ManualClock::nextDelay() const {
    if (_queue.empty())
        return std::nullopt;
    return Duration(std::max<qint64>(0, _queue.begin()->first.first - _elapsedMs));
}

int ManualClock::pendingTimers() const {
    return static_cast<int>(_queue.size());
}
