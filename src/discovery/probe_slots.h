#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <utility>

#include "core/one_shot.h"

// The budget of TCP port probes in flight. Every subnet scan takes a slot for each connection
// attempt, so scans that run at the same time (a user's search beside a relocation sweep) never
// hold more than `limit` connection attempts together. Slots are handed out first come, first
// served; the counters let a benchmark see what a sweep really did.
class ProbeSlots {
public:
    static constexpr int defaultLimit = 64;

    struct Counters {
        qint64 probes = 0; // slots handed out since the last reset
        int inFlight = 0;
        int maxInFlight = 0;
    };

    // Frees its slot when destroyed.
    class Slot {
    public:
        explicit Slot(ProbeSlots* owner) : _owner(owner) {}
        Slot(Slot&& other) noexcept : _owner(std::exchange(other._owner, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (_owner)
                _owner->_release();
        }

    private:
        ProbeSlots* _owner;
    };

    explicit ProbeSlots(int limit = defaultLimit) : _limit(std::max(1, limit)) {}

    // The process-wide budget every scanner shares.
    static ProbeSlots& shared();

    // Waits until a slot is free. The returned slot must be kept until the probe is over.
    QCoro::Task<Slot> acquire();

    int limit() const { return _limit; }
    const Counters& counters() const { return _counters; }
    // Starts counting afresh (the slots in flight stay counted).
    void resetCounters();

private:
    void _release();

    int _limit;
    Counters _counters;
    std::deque<std::shared_ptr<OneShot<void>>> _waiting;
};
