#pragma once

#include <QString>

#include <optional>

#include "core/json.h"
#include "printers/gcode_info.h"
#include "printers/printer_runtime_state.h"
#include "printers/prusa/prusa_printer_snapshot.h"

// Maps a PrusaLink snapshot to the runtime state shown to the user and to the cloud's "status"
// and "statusUpdate" maps. Pure functions of their inputs and the project clock's now.
class PrusaStatusMapper {
public:
    // The Ostrel status code: finished (printer or job) 15, PRINTING 3, PAUSED and ATTENTION 4,
    // BUSY 2, ERROR 12, anything else 0. Letter case is ignored.
    static int statusCode(const PrusaPrinterSnapshot& snapshot);
    static QString label(int code);

    static PrinterRuntimeState toRuntime(const PrusaPrinterSnapshot& snapshot, bool lanConnected);
    static Json toOstrelStatus(const QString& serial, const PrusaPrinterSnapshot& snapshot,
                               const std::optional<QString>& cloudJobId = std::nullopt,
                               const GcodeInfo& gcode = {});
    static Json toStatusUpdate(const QString& serial, const PrusaPrinterSnapshot& snapshot,
                               const std::optional<QString>& cloudJobId, const GcodeInfo& gcode);

    // Filament used so far: a share of the file's total while a job is active, the total once it
    // is done, else none.
    static std::optional<int> filamentUsed(const PrusaPrinterSnapshot& snapshot, int code,
                                           const GcodeInfo& gcode);
};
