#pragma once

#include <QString>

#include <optional>

#include "core/json.h"
#include "printers/elegoo/elegoo_cc2_snapshot.h"
#include "printers/elegoo/elegoo_status_figures.h"
#include "printers/gcode_info.h"
#include "printers/printer_runtime_state.h"

// Maps a Centauri Carbon 2 snapshot to Ostrel status codes, the runtime state and the cloud
// payloads (the same payload rules as the SDCP mapper, from the CC2's fields).
class ElegooCc2StatusMapper {
public:
    static int statusCode(const ElegooCc2Snapshot& snapshot);
    static QString statusLabel(const ElegooCc2Snapshot& snapshot);
    static ElegooStatusFigures figures(const ElegooCc2Snapshot& snapshot);

    static PrinterRuntimeState toRuntime(const ElegooCc2Snapshot& snapshot, bool accessCodeRejected,
                                         const GcodeInfo& gcode, bool lanConnected);
    static Json toOstrelStatus(const QString& serial, const ElegooCc2Snapshot& snapshot,
                               const std::optional<QString>& jobId, const GcodeInfo& gcode);
    static Json toStatusUpdate(const QString& serial, const ElegooCc2Snapshot& snapshot,
                               const std::optional<QString>& jobId, const GcodeInfo& gcode);
};
