/*
 * Computes, from one normalised printer report, the status line, timings and filament use. It
 * builds three outputs from them: the local runtime state, the cloud status object and the
 * status-update payload. label, reportsRemaining and reportsTimings decide which figures each
 * status code reports. The other methods gate their outputs through them, so codes outside those
 * sets yield none or zero.
 */
#include "printers/elegoo/elegoo_status_figures.h"

#include <cmath>

#include "core/clock.h"
#include "printers/ostrel_status.h"

namespace {

std::optional<int> clampedInt(std::optional<qint64> v) {
    // Values outside the 32-bit range become none rather than being wrapped.
    if (!v || *v > INT32_MAX || *v < INT32_MIN)
        return std::nullopt;
    return static_cast<int>(*v);
}

QString isoUtc(const QDateTime& time) {
    // Qt's format string has no fixed UTC suffix, so "Z" is appended by hand after the conversion
    // to UTC.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

std::optional<QString> nonEmpty(const std::optional<QString>& text) {
    return text && !text->isEmpty() ? text : std::nullopt;
}

} // namespace

QString ElegooStatusFigures::label(int code) {
    switch (code) {
    case OstrelStatus::preparing:
    case OstrelStatus::printing:
    case OstrelStatus::paused:
    case OstrelStatus::canceling:
    case OstrelStatus::complete:
    case OstrelStatus::changingFilament:
    case OstrelStatus::error:
    case OstrelStatus::doorOpen:
    case OstrelStatus::clearBuildPlate:
        return OstrelStatus::line(code);
    default:
        return QStringLiteral("Idle");
    }
}

bool ElegooStatusFigures::reportsRemaining(int code) {
    return code == OstrelStatus::preparing || code == OstrelStatus::printing ||
           code == OstrelStatus::paused || code == OstrelStatus::canceling;
}

bool ElegooStatusFigures::reportsTimings(int code) {
    return reportsRemaining(code) || code == OstrelStatus::clearBuildPlate;
}

std::optional<int> ElegooStatusFigures::printSeconds() const {
    return reportsTimings(code) ? clampedInt(elapsedSeconds) : std::nullopt;
}

std::optional<int> ElegooStatusFigures::estimatedTime() const {
    return reportsRemaining(code) ? clampedInt(remainingSeconds) : std::nullopt;
}

std::optional<int> ElegooStatusFigures::filamentUsed(const GcodeInfo& gcode) const {
    if (!reportsTimings(code))
        return std::nullopt;
    if (code == OstrelStatus::clearBuildPlate)
        return gcode.filamentMm;
    // A timing code with no percent gives no filament figure, rather than zero.
    if (!percent)
        return std::nullopt;
    // The percent becomes a fraction, for example 50 → 0.5, which GcodeInfo turns into millimetres
    // used.
    return gcode.filamentUsedMm(*percent / 100.0);
}

QString ElegooStatusFigures::startTimeIso() const {
    QDateTime start = appClock().now();
    // Example: now 12:00:00 with 600 seconds elapsed gives a start of 11:50:00.000Z. Codes without
    // remaining time, and missing or zero elapsed seconds, give now.
    if (reportsRemaining(code) && elapsedSeconds && *elapsedSeconds > 0)
        start = start.addSecs(-*elapsedSeconds);
    return isoUtc(start);
}

PrinterRuntimeState ElegooStatusFigures::runtime(const GcodeInfo& gcode, bool lanConnected,
                                                 std::optional<QDateTime> reportedAt) const {
    PrinterRuntimeState s;
    s.state = lanConnected ? RorediConnectionState::lanOnly : RorediConnectionState::offline;
    // An explicit report time wins. Otherwise a connected printer is stamped now, and an offline
    // one gets no time.
    s.reportedAt = reportedAt ? reportedAt : (lanConnected ? std::optional(appClock().now()) : std::nullopt);
    s.nozzleTemp = nozzleTemp;
    s.nozzleTarget = nozzleTarget;
    s.bedTemp = bedTemp;
    s.bedTarget = bedTarget;
    s.chamber = chamber;
    s.targetChamber = targetChamber;
    s.progressDetail = label(code);
    s.gcodeState = label(code).toUpper();
    s.printSeconds = printSeconds();
    s.filamentUsed = filamentUsed(gcode);
    s.estimatedTime = estimatedTime();
    s.ostrelStatusCode = code;
    s.lanConnected = lanConnected;
    return s;
}

Json ElegooStatusFigures::ostrelStatus(const QString& serial, const std::optional<QString>& jobId,
                                       const GcodeInfo& gcode) const {
    const auto job = nonEmpty(jobId);
    QString detail = label(code);
    // Example: printing at 42.56 % with job "abc" reads "Printing Job: abc Percent Complete:
    // 42.6%". Without a job id the printer's task name is used, and "local" when that is empty
    // too.
    if (code == OstrelStatus::printing && percent)
        detail = QStringLiteral("Printing Job: %1 Percent Complete: %2%")
                     .arg(job.value_or(nonEmpty(printerJobName).value_or(QStringLiteral("local"))))
                     .arg(*percent, 0, 'f', 1);
    // Idle, error and clear-build-plate states never report a job, even when a job id was given.
    const bool noJob = code == OstrelStatus::idle || code == OstrelStatus::error ||
                       code == OstrelStatus::clearBuildPlate || !job;
    Json j = Json::object();
    j["serialNumber"] = toStd(serial);
    j["status"] = code;
    j["progress"] = toStd(label(code));
    j["progressDetail"] = toStd(detail);
    j["tool0"] = nozzleTemp.value_or(0.0);
    j["targetTool0"] = nozzleTarget.value_or(0.0);
    j["bed"] = bedTemp.value_or(0.0);
    j["targetBed"] = bedTarget.value_or(0.0);
    j["printSeconds"] = printSeconds().value_or(0);
    j["estimatedTime"] = estimatedTime().value_or(0);
    // The cloud object uses the text "0" for "no job", whereas statusUpdate uses an empty string.
    j["jobId"] = noJob ? std::string("0") : toStd(*job);
    j["filamentUsed"] = filamentUsed(gcode).value_or(0);
    j["bytesRead"] = 0;
    j["fileSize"] = gcode.fileSize.value_or(0);
    return j;
}

Json ElegooStatusFigures::statusUpdate(const QString& serial, const std::optional<QString>& jobId,
                                       const GcodeInfo& gcode) const {
    const auto job = nonEmpty(jobId);
    QString detail = label(code).toLower();
    if (code == OstrelStatus::printing && percent) {
        // Example: 42.6 % rounds to 43 and reads "printer:43%". At 0.4 % the rounded value is 0,
        // so the lower-case label "printing" is kept.
        const qint64 rounded = std::llround(*percent);
        if (rounded > 0)
            detail = QStringLiteral("printer:%1%").arg(rounded);
    }
    const bool noJob = code == OstrelStatus::idle || code == OstrelStatus::error ||
                       code == OstrelStatus::clearBuildPlate || !job;
    Json j = Json::object();
    j["serialNumber"] = toStd(serial);
    j["status"] = code;
    j["progress"] = "0";
    j["progressDetail"] = toStd(detail);
    j["estimatedTime"] = estimatedTime().value_or(0);
    j["filamentUsed"] = filamentUsed(gcode).value_or(0);
    j["startTime"] = toStd(startTimeIso());
    j["printSeconds"] = printSeconds().value_or(0);
    j["bytesRead"] = 0;
    j["fileSize"] = gcode.fileSize.value_or(0);
    j["temperature"] = nozzleTemp.value_or(0.0);
    j["temperature_bed"] = bedTemp.value_or(0.0);
    j["targetTemperature"] = nozzleTarget.value_or(0.0);
    j["targetTemperature_bed"] = bedTarget.value_or(0.0);
    j["door"] = 0;
    // The file name is blank only when idle or when there is no job, so error and
    // clear-build-plate states still name the file while jobId stays empty.
    j["file"] = code == OstrelStatus::idle || !job ? std::string() : toStd(*job);
    j["jobId"] = noJob ? std::string() : toStd(*job);
    // The same value is written under both key spellings.
    j["jobID"] = j["jobId"];
    return j;
}
