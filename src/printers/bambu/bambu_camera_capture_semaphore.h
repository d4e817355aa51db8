#pragma once

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <deque>
#include <memory>

#include "core/clock.h"

template <typename T> class OneShot;

// Caps the ffmpeg snapshot grabs running at once across all printers:
//
//     BambuCameraCaptureSemaphore::Slot slot = co_await BambuCameraCaptureSemaphore::shared().acquire(id);
//     ...                 // the grab; the slot is released when `slot` goes away
//
// The cap follows the number of printers that asked within the last `window`: one grab at a time
// for up to 5 printers, then one more per 5 printers, at most `maxLimit`. Callers that find no
// free slot wait in the order they asked. Everything runs on the event loop thread.
class BambuCameraCaptureSemaphore {
    struct State;

public:
    static constexpr Duration window = Duration(120000);
    static constexpr int maxLimit = 8;

    class Slot {
    public:
        Slot() = default;
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }
        // Frees the slot for the next waiter. Safe to repeat.
        void release();

    private:
        friend class BambuCameraCaptureSemaphore;
        explicit Slot(std::shared_ptr<State> state) : _state(std::move(state)) {}
        std::shared_ptr<State> _state;
    };

    BambuCameraCaptureSemaphore();
    ~BambuCameraCaptureSemaphore();
    BambuCameraCaptureSemaphore(const BambuCameraCaptureSemaphore&) = delete;
    BambuCameraCaptureSemaphore& operator=(const BambuCameraCaptureSemaphore&) = delete;

    static BambuCameraCaptureSemaphore& shared();

    // Notes `printerId`'s request and waits for a slot.
    QCoro::Task<Slot> acquire(QString printerId);

    // The cap for `printers` recently active printers: (printers + 4) / 5, from 1 to maxLimit.
    static int limitFor(int printers);
    int running() const;
    int waiting() const;

private:
    std::shared_ptr<State> _state;
};
