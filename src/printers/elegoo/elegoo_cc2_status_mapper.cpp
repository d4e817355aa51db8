/*
 * Turns an ElegooCc2Snapshot into one Ostrel status code, checking in a fixed order: machine
 * status 14, then sub-status, then the lower-case state, then machine status. ElegooStatusFigures
 * is built from that code plus the snapshot's temperatures, progress and times. The runtime state
 * and both cloud payloads are built from those figures. Because sub-status is checked before
 * state, sub-status 2501 with state "printing" maps to paused.
 */
#include "printers/elegoo/elegoo_cc2_status_mapper.h"

#include <algorithm>
#include <cmath>

#include "printers/ostrel_status.h"

namespace {

bool inRange(int v, int low, int high) {
    return v >= low && v <= high;
}

bool isFilamentChange(int sub) {
    // Bounds are inclusive: 1061, 1140 and 1166 all count as filament change.
    return inRange(sub, 1061, 1065) || inRange(sub, 1134, 1145) || inRange(sub, 1150, 1166);
}

bool isPreparation(int sub) {
    switch (sub) {
    case 1045:
    case 1066:
    case 1133:
    case 1405:
    case 2801:
    case 2802:
    case 2901:
    case 2902:
        return true;
    default:
        return false;
    }
}

// Without a layer number (absent or 0), a missing, zero or preparation sub-status gives preparing;
// for example, sub 1045 at layer 0 is preparing and at layer 3 is printing. Any other sub-status
// gives printing.
int preparingOrPrinting(const ElegooCc2Snapshot& s) {
    const bool noLayer = s.currentLayer.value_or(0) == 0;
    if (!s.subStatus || *s.subStatus == 0 || isPreparation(*s.subStatus))
        return noLayer ? OstrelStatus::preparing : OstrelStatus::printing;
    return OstrelStatus::printing;
}

} // namespace

int ElegooCc2StatusMapper::statusCode(const ElegooCc2Snapshot& s) {
    if (s.machineStatus == 14)
        return OstrelStatus::error;
    if (s.subStatus) {
        const int sub = *s.subStatus;
        if (isFilamentChange(sub))
            return OstrelStatus::changingFilament;
        if (sub == 2077)
            return OstrelStatus::clearBuildPlate;
        if (sub == 2501 || sub == 2502 || sub == 2505)
            return OstrelStatus::paused;
        if (sub == 2503)
            return OstrelStatus::canceling;
        if (sub == 2504)
            return OstrelStatus::idle;
    }
    // An absent state becomes an empty string, which matches none of the literals below.
    const QString state = s.state.value_or(QString());
    // A "printing" state beside machine status 1 skips the other state checks and ends as idle at
    // the machine-status check.
    if (state == QLatin1String("printing") && s.machineStatus != 1)
        return preparingOrPrinting(s);
    if (state == QLatin1String("paused") || state == QLatin1String("pausing"))
        return OstrelStatus::paused;
    if (state == QLatin1String("stopping"))
        return OstrelStatus::canceling;
    if (state == QLatin1String("complete") || state == QLatin1String("completed") ||
        state == QLatin1String("finished"))
        return OstrelStatus::clearBuildPlate;
    if (state == QLatin1String("error"))
        return OstrelStatus::error;
    if (state == QLatin1String("stopped") || state == QLatin1String("cancelled") ||
        state == QLatin1String("canceled"))
        return OstrelStatus::idle;
    // An absent machine status is idle.
    if (!s.machineStatus || *s.machineStatus == 1)
        return OstrelStatus::idle;
    switch (*s.machineStatus) {
    case 2:
        return preparingOrPrinting(s);
    case 3:
    case 4:
    case 13:
        return OstrelStatus::changingFilament;
    default:
        // Any other machine status, for example 5, counts as preparing.
        return OstrelStatus::preparing;
    }
}

QString ElegooCc2StatusMapper::statusLabel(const ElegooCc2Snapshot& snapshot) {
    return ElegooStatusFigures::label(statusCode(snapshot));
}

ElegooStatusFigures ElegooCc2StatusMapper::figures(const ElegooCc2Snapshot& s) {
    ElegooStatusFigures f;
    f.code = statusCode(s);
    f.nozzleTemp = s.nozzleTemp;
    f.nozzleTarget = s.nozzleTarget;
    f.bedTemp = s.bedTemp;
    f.bedTarget = s.bedTarget;
    f.chamber = s.chamberTemp;
    f.percent = s.progress;
    if (s.printDuration)
        f.elapsedSeconds = std::llround(*s.printDuration);
    if (s.remainingSeconds)
        f.remainingSeconds = std::max<qint64>(0, std::llround(*s.remainingSeconds));
    return f;
}

PrinterRuntimeState ElegooCc2StatusMapper::toRuntime(const ElegooCc2Snapshot& snapshot,
                                                     bool accessCodeRejected, const GcodeInfo& gcode,
                                                     bool lanConnected) {
    PrinterRuntimeState state = figures(snapshot).runtime(gcode, lanConnected, std::nullopt);
    // Set after runtime() so the caller's flag overrides whatever the figures produced.
    state.accessCodeRejected = accessCodeRejected;
    return state;
}

Json ElegooCc2StatusMapper::toOstrelStatus(const QString& serial, const ElegooCc2Snapshot& snapshot,
                                           const std::optional<QString>& jobId, const GcodeInfo& gcode) {
    return figures(snapshot).ostrelStatus(serial, jobId, gcode);
}

Json ElegooCc2StatusMapper::toStatusUpdate(const QString& serial, const ElegooCc2Snapshot& snapshot,
                                           const std::optional<QString>& jobId, const GcodeInfo& gcode) {
    return figures(snapshot).statusUpdate(serial, jobId, gcode);
}
