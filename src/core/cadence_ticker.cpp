#include "core/cadence_ticker.h"

#include <algorithm>

struct CadenceTicker::Entry {
    qint64 due = 0;
    qint64 periodMs = 0;
    quint64 sequence = 0; // when it was started or last ran: ties run the longest-waiting first
    std::function<void()> callback;
    bool active = true;
};

class CadenceTicker::Handle : public TimerHandle {
public:
    Handle(CadenceTicker* ticker, std::weak_ptr<Entry> entry) : _ticker(ticker), _entry(std::move(entry)) {}
    ~Handle() override { cancel(); }
    void cancel() override {
        if (auto e = _entry.lock())
            _ticker->remove(e);
    }
    bool isActive() const override {
        auto e = _entry.lock();
        return e && e->active;
    }

private:
    CadenceTicker* _ticker;
    std::weak_ptr<Entry> _entry;
};

CadenceTicker& CadenceTicker::shared() {
    static CadenceTicker* ticker = new CadenceTicker; // lives for the whole process
    return *ticker;
}

qint64 CadenceTicker::roundUp(qint64 ms) {
    const qint64 step = granularity.count();
    return ms <= 0 ? 0 : (ms + step - 1) / step * step;
}

Timer CadenceTicker::every(Duration period, std::function<void()> callback) {
    auto entry = std::make_shared<Entry>();
    entry->periodMs = std::max<qint64>(granularity.count(), roundUp(period.count()));
    entry->due = roundUp(appClock().monotonicMs() + std::max<qint64>(period.count(), 1));
    entry->sequence = ++_sequence;
    entry->callback = std::move(callback);
    _entries.push_back(entry);
    arm();
    return std::make_unique<Handle>(this, entry);
}

void CadenceTicker::remove(const std::shared_ptr<Entry>& entry) {
    if (!entry->active)
        return;
    entry->active = false;
    _entries.erase(std::remove(_entries.begin(), _entries.end(), entry), _entries.end());
    if (_entries.empty()) {
        _timer.reset(); // nothing to serve: no wake-ups, and no timer left on a clock a test drops
        _timerClock = nullptr;
    }
}

void CadenceTicker::arm() {
    if (_entries.empty())
        return;
    qint64 next = _entries.front()->due;
    for (const auto& e : _entries)
        next = std::min(next, e->due);
    const Clock& clock = appClock();
    if (_timer && _timer->isActive() && _timerClock == &clock && _timerDue == next)
        return;
    _timerDue = next;
    _timerClock = &clock;
    _timer =
        appClock().singleShot(Duration(std::max<qint64>(0, next - clock.monotonicMs())), [this] { fire(); });
}

void CadenceTicker::fire() {
    const qint64 now = appClock().monotonicMs();
    std::vector<std::shared_ptr<Entry>> due;
    for (const auto& e : _entries)
        if (e->due <= now)
            due.push_back(e);
    // In the order separate timers would fire: by due time, then the longest-waiting first.
    std::sort(due.begin(), due.end(), [](const auto& x, const auto& y) {
        return std::pair(x->due, x->sequence) < std::pair(y->due, y->sequence);
    });
    for (const auto& e : due) {
        while (e->due <= now)
            e->due += e->periodMs; // a late pass skips the missed beats rather than bursting
        e->sequence = ++_sequence;
    }
    for (const auto& e : due) {
        if (!e->active)
            continue;                // cancelled by an earlier callback of this pass
        auto callback = e->callback; // alive even if the handle goes inside the call
        callback();
    }
    _timer.reset();
    arm();
}
