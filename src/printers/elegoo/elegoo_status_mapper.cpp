/*
 * Turns a Centauri Carbon SDCP snapshot into ElegooStatusFigures and hands it to that type for the
 * runtime state and cloud payloads. statusCode decides the status in a fixed priority: error
 * number, then filament-change machine state, then print status, then machine state. figures
 * derives percent and timings from the tick counters, falling back to the progress field.
 */
#include "printers/elegoo/elegoo_status_mapper.h"

#include <algorithm>
#include <cmath>

#include "printers/ostrel_status.h"

int ElegooStatusMapper::statusCode(const ElegooPrinterSnapshot& s) {
    // Any non-zero error number wins over every other field.
    if (s.errorNumber && *s.errorNumber != 0)
        return OstrelStatus::error;
    if (s.machineState() == 10)
        return OstrelStatus::changingFilament;
    // A missing print status reads as 0, which no case matches, so the machine state decides.
    switch (s.printStatus.value_or(0)) {
    case 13:
        return OstrelStatus::printing;
    case 5:
    case 6:
        return OstrelStatus::paused;
    case 7:
        return OstrelStatus::canceling;
    case 9:
        return OstrelStatus::clearBuildPlate;
    case 1:
    case 10:
    case 16:
    case 18:
    case 20:
    case 21:
        return OstrelStatus::preparing;
    default:
        break;
    }
    switch (s.machineState()) {
    case 0:
        return OstrelStatus::idle;
    case 1:
        return OstrelStatus::printing;
    default:
        return OstrelStatus::preparing;
    }
}

QString ElegooStatusMapper::statusLabel(const ElegooPrinterSnapshot& snapshot) {
    return ElegooStatusFigures::label(statusCode(snapshot));
}

ElegooStatusFigures ElegooStatusMapper::figures(const ElegooPrinterSnapshot& s) {
    ElegooStatusFigures f;
    f.code = statusCode(s);
    f.nozzleTemp = s.nozzleTemp;
    f.nozzleTarget = s.nozzleTarget;
    f.bedTemp = s.bedTemp;
    f.bedTarget = s.bedTarget;
    f.chamber = s.boxTemp;
    f.targetChamber = s.boxTarget;
    // Example: 300 of 1200 ticks gives 25 %. The ratio is clamped to 0…100, and a total of zero or
    // less falls back to the printer's progress field.
    if (s.totalTicks && *s.totalTicks > 0 && s.currentTicks)
        f.percent = std::clamp(*s.currentTicks / static_cast<double>(*s.totalTicks) * 100.0, 0.0, 100.0);
    else if (s.progress)
        f.percent = static_cast<double>(*s.progress);
    // Ticks are used as seconds and rounded to whole seconds.
    if (s.currentTicks)
        f.elapsedSeconds = std::llround(*s.currentTicks);
    if (s.totalTicks && s.currentTicks)
        f.remainingSeconds =
            std::max<qint64>(0, std::llround(static_cast<double>(*s.totalTicks) - *s.currentTicks));
    f.printerJobName = s.taskId;
    return f;
}

PrinterRuntimeState ElegooStatusMapper::toRuntime(const ElegooPrinterSnapshot& snapshot,
                                                  const GcodeInfo& gcode, bool lanConnected,
                                                  std::optional<QDateTime> lastFrameAt) {
    return figures(snapshot).runtime(gcode, lanConnected, lastFrameAt);
}

Json ElegooStatusMapper::toOstrelStatus(const QString& serial, const ElegooPrinterSnapshot& snapshot,
                                        const std::optional<QString>& jobId, const GcodeInfo& gcode) {
    return figures(snapshot).ostrelStatus(serial, jobId, gcode);
}

Json ElegooStatusMapper::toStatusUpdate(const QString& serial, const ElegooPrinterSnapshot& snapshot,
                                        const std::optional<QString>& jobId, const GcodeInfo& gcode) {
    return figures(snapshot).statusUpdate(serial, jobId, gcode);
}
