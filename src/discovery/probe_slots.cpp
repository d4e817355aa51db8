/*
 * Hands out a fixed number of probe slots in arrival order, queueing waiters as one-shot signals
 * that _release completes.
 */
#include "discovery/probe_slots.h"

ProbeSlots& ProbeSlots::shared() {
    static ProbeSlots budget;
    return budget;
}

QCoro::Task<ProbeSlots::Slot> ProbeSlots::acquire() {
    // The fast path is taken only when nobody waits, so a newcomer cannot overtake queued waiters.
    if (_counters.inFlight < _limit && _waiting.empty()) {
        ++_counters.inFlight;
    } else {
        auto turn = std::make_shared<OneShot<void>>();
        _waiting.push_back(turn);
        // _release() hands its slot over (inFlight unchanged) when it completes this wait.
        co_await turn->wait();
    }
    ++_counters.probes;
    _counters.maxInFlight = std::max(_counters.maxInFlight, _counters.inFlight);
    co_return Slot(this);
}

void ProbeSlots::resetCounters() {
    _counters.probes = 0;
    _counters.maxInFlight = _counters.inFlight;
}

void ProbeSlots::_release() {
    if (!_waiting.empty()) {
        auto next = std::move(_waiting.front());
        _waiting.pop_front();
        next->complete();
        return;
    }
    // inFlight drops only when no one waits; a slot handed over stays counted.
    --_counters.inFlight;
}
