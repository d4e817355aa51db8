#pragma once

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/roredi_error.h"

// A printer's camera connection is taken: the wait for it ran out. Carries the purpose of the
// connection that holds it ("snapshot", "live view", or "another connection" when unknown).
class CameraLineBusy : public RorediError {
public:
    explicit CameraLineBusy(const QString& holder);
    const QString& holder() const { return _holder; }

private:
    QString _holder;
};

// A Bambu printer admits one camera connection at a time, so every camera connection to a printer
// (snapshots and the live view, of any printer record with that address) queues on the line of
// its address:
//
//     BambuCameraLine::Hold hold = co_await BambuCameraLine::shared().acquire(host, "snapshot", 10s);
//     ...                 // the connection; the line is released when `hold` goes away
//
// Holders get the line one after another in the order they asked. Between two holders the line
// rests for `coolDown`, so the printer can release its camera slot. With `maxWait`, a caller that
// is not first in line after that long gives up with CameraLineBusy; its place in the queue passes
// on when the holder before it finishes, so the callers behind it keep their order.
//
// Everything runs on the event loop thread. The line of an address lives as long as the
// BambuCameraLine (the shared one: the whole process).
class BambuCameraLine {
    struct Ticket;
    struct HostState;

public:
    static constexpr Duration coolDown = Duration(1500);

    // The line, held until destroyed or released.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { release(); }

        // Ends the hold (the next in line gets the line after the cool-down). Safe to repeat.
        void release();
        bool isHeld() const { return _ticket != nullptr; }

    private:
        friend class BambuCameraLine;
        Hold(std::shared_ptr<HostState> state, std::shared_ptr<Ticket> ticket)
            : _state(std::move(state)), _ticket(std::move(ticket)) {}
        std::shared_ptr<HostState> _state;
        std::shared_ptr<Ticket> _ticket;
    };

    BambuCameraLine() = default;
    BambuCameraLine(const BambuCameraLine&) = delete;
    BambuCameraLine& operator=(const BambuCameraLine&) = delete;

    // The process-wide line of every printer address.
    static BambuCameraLine& shared();

    // Waits for the line of `host` (without a limit when `maxWait` is empty) and holds it for
    // `purpose`. Raises CameraLineBusy when `maxWait` passes first.
    QCoro::Task<Hold> acquire(QString host, QString purpose, std::optional<Duration> maxWait = std::nullopt);

    // The purpose of the current holder of `host`'s line, or none.
    std::optional<QString> holder(const QString& host) const;

private:
    QHash<QString, std::shared_ptr<HostState>> _hosts;
};
