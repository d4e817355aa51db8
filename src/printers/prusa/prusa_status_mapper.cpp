/*
 * Converts a PrusaLink snapshot into an Ostrel status code, a label, runtime state and the cloud's
 * two status maps. statusCode drives the rest: the label, the filament figure and whether a job id
 * is reported all branch on it. Missing readings become 0 in the cloud maps.
 */
#include "printers/prusa/prusa_status_mapper.h"

#include <cmath>

#include "core/clock.h"
#include "printers/ostrel_status.h"

namespace {

// Compares whole strings, ignoring letter case.
bool is(const QString& value, const char* word) {
    return value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

// "0" (status) or "" (statusUpdate) when the code or a missing cloud job says "no job".
bool reportsCloudJob(int code, const std::optional<QString>& cloudJobId) {
    // For example, a finished print with cloud job "42" gives code 15 (clearBuildPlate), so the
    // job is not reported.
    return cloudJobId && !cloudJobId->isEmpty() && code != OstrelStatus::idle &&
           code != OstrelStatus::error && code != OstrelStatus::clearBuildPlate;
}

} // namespace

int PrusaStatusMapper::statusCode(const PrusaPrinterSnapshot& s) {
    // Checked first, so a job reading FINISHED outranks a printer state such as PRINTING.
    if (s.isFinished())
        return OstrelStatus::clearBuildPlate;
    if (is(s.printerState, "PRINTING"))
        return OstrelStatus::printing;
    if (is(s.printerState, "PAUSED") || is(s.printerState, "ATTENTION"))
        return OstrelStatus::paused;
    if (is(s.printerState, "BUSY"))
        return OstrelStatus::preparing;
    if (is(s.printerState, "ERROR"))
        return OstrelStatus::error;
    return OstrelStatus::idle;
}

QString PrusaStatusMapper::label(int code) {
    // Codes outside this list, idle included, all read "Idle".
    switch (code) {
    case OstrelStatus::preparing:
    case OstrelStatus::printing:
    case OstrelStatus::paused:
    case OstrelStatus::canceling:
    case OstrelStatus::complete:
    case OstrelStatus::error:
    case OstrelStatus::clearBuildPlate:
        return OstrelStatus::line(code);
    default:
        return QStringLiteral("Idle");
    }
}

std::optional<int> PrusaStatusMapper::filamentUsed(const PrusaPrinterSnapshot& s, int code,
                                                   const GcodeInfo& gcode) {
    switch (code) {
    case OstrelStatus::preparing:
    case OstrelStatus::printing:
    case OstrelStatus::paused:
    case OstrelStatus::canceling:
        // Progress is a percent here and a fraction for the G-code info: 40 becomes 0.4. With no
        // progress, nullopt is passed on.
        return gcode.filamentUsedMm(s.progress ? std::optional<double>(*s.progress / 100.0) : std::nullopt);
    case OstrelStatus::complete:
    case OstrelStatus::clearBuildPlate:
        // A finished job reports the file's full total.
        return gcode.filamentMm;
    default:
        return std::nullopt;
    }
}

PrinterRuntimeState PrusaStatusMapper::toRuntime(const PrusaPrinterSnapshot& s, bool lanConnected) {
    const int code = statusCode(s);
    PrinterRuntimeState state;
    state.state = lanConnected ? RorediConnectionState::lanOnly : RorediConnectionState::offline;
    // Only a live connection stamps reportedAt.
    if (lanConnected)
        state.reportedAt = appClock().now();
    state.nozzleTemp = s.tempNozzle;
    state.nozzleTarget = s.targetNozzle;
    state.bedTemp = s.tempBed;
    state.bedTarget = s.targetBed;
    state.progressDetail = label(code);
    if (s.jobId)
        state.jobId = QString::number(*s.jobId);
    state.printSeconds = s.printSeconds;
    state.estimatedTime = s.estimatedTime;
    // An empty GcodeInfo is passed, so runtime state never uses a print file's totals.
    state.filamentUsed = filamentUsed(s, code, GcodeInfo());
    state.ostrelStatusCode = code;
    state.gcodeState = s.printerState;
    state.lanConnected = lanConnected;
    return state;
}

Json PrusaStatusMapper::toOstrelStatus(const QString& serial, const PrusaPrinterSnapshot& s,
                                       const std::optional<QString>& cloudJobId, const GcodeInfo& gcode) {
    const int code = statusCode(s);
    const QString line = label(code);
    QString detail = line;
    // For example, a printing snapshot with progress 37.24, no cloud id and job 8 gives "Printing
    // Job: 8 Percent Complete: 37.2%". The cloud id wins over the PrusaLink id, and "local" is
    // used when neither exists.
    if (code == OstrelStatus::printing && s.progress) {
        QString job = QStringLiteral("local");
        if (cloudJobId && !cloudJobId->isEmpty())
            job = *cloudJobId;
        else if (s.jobId)
            job = QString::number(*s.jobId);
        detail = QStringLiteral("Printing Job: %1 Percent Complete: %2%")
                     .arg(job, QString::number(*s.progress, 'f', 1));
    }
    Json j;
    j["serialNumber"] = toStd(serial);
    j["status"] = code;
    j["progress"] = toStd(line);
    j["progressDetail"] = toStd(detail);
    j["tool0"] = s.tempNozzle.value_or(0.0);
    j["targetTool0"] = s.targetNozzle.value_or(0.0);
    j["bed"] = s.tempBed.value_or(0.0);
    j["targetBed"] = s.targetBed.value_or(0.0);
    j["printSeconds"] = s.printSeconds.value_or(0);
    j["estimatedTime"] = s.estimatedTime.value_or(0);
    // "0" stands for no job in this map.
    j["jobId"] = reportsCloudJob(code, cloudJobId) ? toStd(*cloudJobId) : std::string("0");
    j["filamentUsed"] = filamentUsed(s, code, gcode).value_or(0);
    j["bytesRead"] = 0;
    j["fileSize"] = gcode.fileSize.value_or(0);
    return j;
}

Json PrusaStatusMapper::toStatusUpdate(const QString& serial, const PrusaPrinterSnapshot& s,
                                       const std::optional<QString>& cloudJobId, const GcodeInfo& gcode) {
    const int code = statusCode(s);
    // The lower-cased label is used unless a positive percent replaces it.
    QString detail = label(code).toLower();
    if (code == OstrelStatus::printing && s.progress) {
        // Rounded to the nearest whole percent: 0.4 gives 0 and keeps the label, while 0.5 gives
        // "printer:1%".
        const long percent = std::lround(*s.progress);
        if (percent > 0)
            detail = QStringLiteral("printer:%1%").arg(percent);
    }
    const bool hasCloudJob = cloudJobId && !cloudJobId->isEmpty();
    const std::string job = reportsCloudJob(code, cloudJobId) ? toStd(*cloudJobId) : std::string();
    Json j;
    j["serialNumber"] = toStd(serial);
    j["status"] = code;
    // Always the text "0", unlike the status map, which carries the label here.
    j["progress"] = "0";
    j["progressDetail"] = toStd(detail);
    j["estimatedTime"] = s.estimatedTime.value_or(0);
    j["filamentUsed"] = filamentUsed(s, code, gcode).value_or(0);
    // The current clock time in milliseconds, taken anew on each call.
    j["startTime"] = appClock().now().toMSecsSinceEpoch();
    j["printSeconds"] = s.printSeconds.value_or(0);
    j["bytesRead"] = 0;
    j["fileSize"] = gcode.fileSize.value_or(0);
    j["temperature"] = s.tempNozzle.value_or(0.0);
    j["temperature_bed"] = s.tempBed.value_or(0.0);
    j["targetTemperature"] = s.targetNozzle.value_or(0.0);
    j["targetTemperature_bed"] = s.targetBed.value_or(0.0);
    j["door"] = 0;
    // Unlike jobId, the file name stays set in the error and clearBuildPlate states as long as a
    // cloud id exists.
    j["file"] = code == OstrelStatus::idle || !hasCloudJob ? std::string() : toStd(*cloudJobId);
    j["jobId"] = job;
    // Both spellings carry the same value, which is empty when there is no job.
    j["jobID"] = job;
    return j;
}
