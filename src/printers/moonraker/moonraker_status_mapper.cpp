/*
 * Turns a MoonrakerSnapshot into an Ostrel status code, then into the runtime state and two JSON
 * payloads. statusCode is the single decision point: each other method recomputes it and uses it
 * to gate which numbers are reported. Percent and remaining time appear only while running.
 * Elapsed time, filament and file size also appear after completion. Otherwise they read as zero
 * or none. toOstrelStatus and toStatusUpdate differ in key names and detail format but draw on the
 * same helpers.
 */
#include "printers/moonraker/moonraker_status_mapper.h"

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "printers/ostrel_status.h"

namespace {

// canceling counts as running here, though statusCode never returns it.
bool running(int code) {
    return code == OstrelStatus::preparing || code == OstrelStatus::printing ||
           code == OstrelStatus::paused || code == OstrelStatus::canceling;
}

bool runningOrFinished(int code) {
    return running(code) || code == OstrelStatus::clearBuildPlate;
}

// A cloud job id is reported only when it is set and non-empty and the code is not idle, error or
// clearBuildPlate.
bool reportsCloudJob(int code, const std::optional<QString>& cloudJobId) {
    return cloudJobId && !cloudJobId->isEmpty() && code != OstrelStatus::idle &&
           code != OstrelStatus::error && code != OstrelStatus::clearBuildPlate;
}

} // namespace

int MoonrakerStatusMapper::statusCode(const MoonrakerSnapshot& s) {
    const QString& klippy = s.klippyState;
    // Klippy's own state is checked first, so a host in shutdown reports error even if print_stats
    // still says printing.
    if (klippy == QLatin1String("shutdown") || klippy == QLatin1String("error") ||
        klippy == QLatin1String("disconnected"))
        return OstrelStatus::error;
    if (klippy == QLatin1String("startup"))
        return OstrelStatus::preparing;
    const QString& state = s.printState;
    if (state == QLatin1String("printing"))
        return s.filamentUsed.value_or(0) > 0 ? OstrelStatus::printing : OstrelStatus::preparing;
    if (state == QLatin1String("paused"))
        return OstrelStatus::paused;
    if (state == QLatin1String("complete"))
        return OstrelStatus::clearBuildPlate;
    if (state == QLatin1String("error"))
        return OstrelStatus::error;
    // Any other print state, including standby or unrecognised text, maps to idle.
    return OstrelStatus::idle;
}

QString MoonrakerStatusMapper::label(int code) {
    // Codes outside these six, idle included, read Idle rather than OstrelStatus::line.
    switch (code) {
    case OstrelStatus::preparing:
    case OstrelStatus::printing:
    case OstrelStatus::paused:
    case OstrelStatus::canceling:
    case OstrelStatus::error:
    case OstrelStatus::clearBuildPlate:
        return OstrelStatus::line(code);
    default:
        return QStringLiteral("Idle");
    }
}

QString MoonrakerStatusMapper::statusLabel(const MoonrakerSnapshot& s) {
    return label(statusCode(s));
}

std::optional<double> MoonrakerStatusMapper::percent(const MoonrakerSnapshot& s) {
    if (!running(statusCode(s)) || !s.progress)
        return std::nullopt;
    // progress is a 0 to 1 fraction, so 0.372 gives 37.2. Out-of-range values clamp to 0 or 100.
    return std::clamp(*s.progress * 100.0, 0.0, 100.0);
}

std::optional<int> MoonrakerStatusMapper::printSeconds(const MoonrakerSnapshot& s) {
    if (!runningOrFinished(statusCode(s)) || !s.printDuration)
        return std::nullopt;
    return static_cast<int>(std::lround(*s.printDuration));
}

std::optional<int> MoonrakerStatusMapper::filamentUsed(const MoonrakerSnapshot& s) {
    if (!runningOrFinished(statusCode(s)) || !s.filamentUsed)
        return std::nullopt;
    return static_cast<int>(std::lround(*s.filamentUsed));
}

std::optional<int> MoonrakerStatusMapper::remainingSeconds(const MoonrakerSnapshot& s) {
    if (!running(statusCode(s)) || !s.printDuration)
        return std::nullopt;
    const double elapsed = *s.printDuration;
    double left;
    // Prefers the metadata estimate; otherwise it extrapolates from progress. For example, 600 s
    // elapsed at 0.25 gives 600/0.25 - 600 = 1800 s. At or below 1% progress with no estimate, the
    // result is none.
    if (s.estimatedTotal && *s.estimatedTotal > 0)
        left = *s.estimatedTotal - elapsed;
    else if (s.progress && *s.progress > 0.01)
        left = elapsed / *s.progress - elapsed;
    else
        return std::nullopt;
    // Clamped at zero, so running past the estimate reports 0 rather than a negative count.
    return std::max(0, static_cast<int>(std::lround(left)));
}

qint64 MoonrakerStatusMapper::fileSize(const MoonrakerSnapshot& s) {
    return runningOrFinished(statusCode(s)) ? s.fileSize.value_or(0) : 0;
}

QString MoonrakerStatusMapper::startTime(const MoonrakerSnapshot& s) {
    // Start time is derived backwards from now in UTC: 90 s of print duration gives now minus 90
    // s. When not running, it is simply now.
    QDateTime start = appClock().now().toUTC();
    if (running(statusCode(s)) && s.printDuration && *s.printDuration > 0)
        start = start.addSecs(-std::lround(*s.printDuration));
    return start.toString(Qt::ISODate);
}

PrinterRuntimeState MoonrakerStatusMapper::toRuntime(const MoonrakerSnapshot& s, bool unauthorized,
                                                     bool lanConnected,
                                                     const std::optional<QDateTime>& lastAnswerAt) {
    const int code = statusCode(s);
    PrinterRuntimeState state;
    state.state = lanConnected ? RorediConnectionState::lanOnly : RorediConnectionState::offline;
    // A recorded answer time wins. A connected printer without one is stamped now, and an offline
    // one leaves reportedAt unset.
    if (lastAnswerAt)
        state.reportedAt = lastAnswerAt;
    else if (lanConnected)
        state.reportedAt = appClock().now();
    state.nozzleTemp = s.nozzleTemp;
    state.nozzleTarget = s.nozzleTarget;
    state.bedTemp = s.bedTemp;
    state.bedTarget = s.bedTarget;
    state.chamber = s.chamberTemp;
    state.targetChamber = s.chamberTarget;
    state.progressDetail = label(code);
    state.printSeconds = printSeconds(s);
    state.filamentUsed = filamentUsed(s);
    state.estimatedTime = remainingSeconds(s);
    state.ostrelStatusCode = code;
    state.gcodeState = label(code).toUpper();
    state.lanConnected = lanConnected;
    state.accessCodeRejected = unauthorized;
    return state;
}

Json MoonrakerStatusMapper::toOstrelStatus(const QString& serial, const MoonrakerSnapshot& s,
                                           const std::optional<QString>& cloudJobId) {
    const int code = statusCode(s);
    const QString line = label(code);
    QString detail = line;
    const auto pct = percent(s);
    // The long detail is used only when printing with a known percent. The job name is the cloud
    // id, else the file name, else local.
    if (code == OstrelStatus::printing && pct) {
        QString job = QStringLiteral("local");
        if (cloudJobId && !cloudJobId->isEmpty())
            job = *cloudJobId;
        else if (s.filename)
            job = *s.filename;
        detail =
            QStringLiteral("Printing Job: %1 Percent Complete: %2%").arg(job, QString::number(*pct, 'f', 1));
    }
    Json j;
    j["serialNumber"] = toStd(serial);
    j["status"] = code;
    j["progress"] = toStd(line);
    j["progressDetail"] = toStd(detail);
    j["tool0"] = s.nozzleTemp.value_or(0.0);
    j["targetTool0"] = s.nozzleTarget.value_or(0.0);
    j["bed"] = s.bedTemp.value_or(0.0);
    j["targetBed"] = s.bedTarget.value_or(0.0);
    j["printSeconds"] = printSeconds(s).value_or(0);
    j["estimatedTime"] = remainingSeconds(s).value_or(0);
    j["jobId"] = reportsCloudJob(code, cloudJobId) ? toStd(*cloudJobId) : std::string("0");
    j["filamentUsed"] = filamentUsed(s).value_or(0);
    j["bytesRead"] = 0;
    j["fileSize"] = fileSize(s);
    return j;
}

Json MoonrakerStatusMapper::toStatusUpdate(const QString& serial, const MoonrakerSnapshot& s,
                                           const std::optional<QString>& cloudJobId) {
    const int code = statusCode(s);
    QString detail = label(code).toLower();
    if (code == OstrelStatus::printing) {
        // The rounded percent must exceed 0, so 0.4% still reads plain printing, while 37.6 gives
        // printer:38%.
        if (const auto pct = percent(s); pct && std::lround(*pct) > 0)
            detail = QStringLiteral("printer:%1%").arg(std::lround(*pct));
    }
    const bool hasCloudJob = cloudJobId && !cloudJobId->isEmpty();
    const std::string job = reportsCloudJob(code, cloudJobId) ? toStd(*cloudJobId) : std::string();
    Json j;
    j["serialNumber"] = toStd(serial);
    j["status"] = code;
    j["progress"] = "0";
    j["progressDetail"] = toStd(detail);
    j["estimatedTime"] = remainingSeconds(s).value_or(0);
    j["filamentUsed"] = filamentUsed(s).value_or(0);
    j["startTime"] = toStd(startTime(s));
    j["printSeconds"] = printSeconds(s).value_or(0);
    j["bytesRead"] = 0;
    j["fileSize"] = fileSize(s);
    j["temperature"] = s.nozzleTemp.value_or(0.0);
    j["temperature_bed"] = s.bedTemp.value_or(0.0);
    j["targetTemperature"] = s.nozzleTarget.value_or(0.0);
    j["targetTemperature_bed"] = s.bedTarget.value_or(0.0);
    j["door"] = 0;
    // file carries the cloud id whenever one is set and the code is not idle. Unlike jobId, it is
    // kept through error and clearBuildPlate.
    j["file"] = code == OstrelStatus::idle || !hasCloudJob ? std::string() : toStd(*cloudJobId);
    j["jobId"] = job;
    j["jobID"] = job;
    return j;
}
