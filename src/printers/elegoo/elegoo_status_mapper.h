#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include "core/json.h"
#include "printers/elegoo/elegoo_printer_snapshot.h"
#include "printers/elegoo/elegoo_status_figures.h"
#include "printers/gcode_info.h"
#include "printers/printer_runtime_state.h"

// Maps a Centauri Carbon (SDCP) report to Ostrel status codes, the runtime state and the cloud
// payloads. Pure functions of their inputs and the project clock's now.
class ElegooStatusMapper {
public:
    // Error 12; machine state 10 → 10; then the print status (13 → 3, 5/6 → 4, 7 → 6, 9 → 15,
    // preparing stages → 2); else the machine state (0 → 0, 1 → 3, other → 2).
    static int statusCode(const ElegooPrinterSnapshot& snapshot);
    static QString statusLabel(const ElegooPrinterSnapshot& snapshot);
    static ElegooStatusFigures figures(const ElegooPrinterSnapshot& snapshot);

    static PrinterRuntimeState toRuntime(const ElegooPrinterSnapshot& snapshot, const GcodeInfo& gcode,
                                         bool lanConnected, std::optional<QDateTime> lastFrameAt);
    static Json toOstrelStatus(const QString& serial, const ElegooPrinterSnapshot& snapshot,
                               const std::optional<QString>& jobId, const GcodeInfo& gcode);
    static Json toStatusUpdate(const QString& serial, const ElegooPrinterSnapshot& snapshot,
                               const std::optional<QString>& jobId, const GcodeInfo& gcode);
};
