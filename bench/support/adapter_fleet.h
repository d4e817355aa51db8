#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "printers/printer_adapter.h"

// The printer adapters of one bridge under load: each counts its snapshots with the LAN link up;
// all connect at once, and the fleet tells how many connected, report and are online.
class AdapterFleet {
public:
    using Factory = std::function<std::unique_ptr<PrinterAdapter>(const PrinterAdapterCallbacks&)>;

    // Adds the adapter `make` builds with the fleet's callbacks.
    void add(const Factory& make);

    // Starts every adapter's connect at once and runs the event loop until each has connected or
    // failed, or `timeoutMs` has passed; returns the milliseconds it took.
    qint64 connectAll(int timeoutMs);
    // The adapters whose connect has not succeeded; the errors of the first `shown` go to stderr.
    int failed(int shown = 3) const;

    int size() const { return int(_members.size()); }
    // Snapshots with the LAN link up, over every adapter, since it was added.
    int snapshots() const;
    // Adapters whose current runtime state satisfies `test`.
    int countStates(const std::function<bool(const PrinterRuntimeState&)>& test) const;
    int online() const;

    // Starts every adapter's disconnect, runs the event loop for `settleMs` and drops the adapters.
    void disconnectAll(int settleMs = 0);

private:
    struct Member {
        std::unique_ptr<PrinterAdapter> adapter;
        int snapshots = 0;
        bool connected = false;
        QString error;
    };
    static QCoro::Task<void> connectMember(Member* member);

    std::vector<std::unique_ptr<Member>> _members;
};
