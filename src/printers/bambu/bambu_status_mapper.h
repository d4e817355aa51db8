#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include "core/json.h"
#include "printers/bambu/bambu_printer_snapshot.h"
#include "printers/printer_runtime_state.h"

// Maps a merged Bambu snapshot to the runtime state shown to the user and to the cloud's
// "status" and "statusUpdate" maps. Pure functions of their inputs and the project clock's now.
class BambuStatusMapper {
public:
    // The status line of a code as the Bambu driver words it.
    static QString label(int code);

    static int statusCodeFor(const BambuPrinterSnapshot& snapshot);
    // Seconds printed so far, from the best source the snapshot offers.
    static std::optional<int> elapsedSeconds(const BambuPrinterSnapshot& snapshot,
                                             const std::optional<QDateTime>& localPrintStartedAt);
    static PrinterRuntimeState toRuntime(const BambuPrinterSnapshot& snapshot,
                                         const std::optional<QDateTime>& localPrintStartedAt,
                                         const std::optional<QString>& jobId = std::nullopt);
    static Json toOstrelStatus(const QString& serialNumber, const BambuPrinterSnapshot& snapshot,
                               const std::optional<QString>& jobId,
                               const std::optional<QDateTime>& localPrintStartedAt);
    static Json toStatusUpdate(const QString& serialNumber, const BambuPrinterSnapshot& snapshot,
                               const std::optional<QString>& jobId,
                               const std::optional<QDateTime>& localPrintStartedAt);

private:
    static QString cloudJobId(int code, const std::optional<QString>& jobId);
};
