#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

#include "core/printer_config.h"
#include "printers/printer_runtime_state.h"
#include "services/roredi_manager.h"

// What the printers table shows for one printer: its record, its latest runtime state and the
// state of the automatic search for it, with the colours and texts derived from them.
struct PrinterRowData {
    PrinterConfig config;
    PrinterRuntimeState runtime;
    std::optional<PrinterSearchStatus> search;

    // Grey when not on the LAN, red with a cloud error, green when online, amber otherwise.
    QColor statusColor() const;
    // "Searching network…", "Not found", "Offline", "Online", the cloud error or "LAN only".
    QString statusText() const;
    bool showsFindChip() const;
    // A LAN-connected printer that reports developer mode off.
    bool showsDevModeChip() const;
    bool showsCameraChip() const;
    // The cloud serial when the record has a non-empty one.
    std::optional<QString> cloudSerial() const;
    // The LAN serial as shown for the printer's family.
    QString shownLanSerial() const;
    // "Mar 1, 2025 2:05 PM", or "—" without a report.
    QString lastOnlineText() const;

    bool operator==(const PrinterRowData&) const = default;
};

// Reads every printer of the manager, sorted by LAN serial regardless of letter case.
QList<PrinterRowData> printerRowsOf(const RorediManager& manager);

// The table's summary line: online (green), needing attention (red or amber) and offline (grey).
struct PrinterCounts {
    int online = 0;
    int attention = 0;
    int offline = 0;
    static PrinterCounts of(const QList<PrinterRowData>& rows);
    bool operator==(const PrinterCounts&) const = default;
};
