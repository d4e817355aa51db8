/*
 * Turns a BambuPrinterSnapshot into a status code, a PrinterRuntimeState and two cloud JSON maps.
 * statusCodeFor() maps the G-code state to a status code, and every other function starts from it.
 * toRuntime() adds the progress line, temperatures, and elapsed and remaining time.
 * toOstrelStatus() and toStatusUpdate() each call toRuntime() and lay its values out under their
 * own key names. The clock's now feeds reportedAt, the elapsed-time fallbacks and a start time
 * that has no other source.
 */
#include "printers/bambu/bambu_status_mapper.h"

#include <cmath>

#include "core/clock.h"
#include "printers/bambu/bambu_ams_status.h"
#include "printers/ostrel_status.h"

namespace {

double realOrZero(const std::optional<double>& v) {
    // Absent readings are written as 0 rather than left out of the JSON maps.
    return v.value_or(0.0);
}

std::optional<int> boundedInt(double value) {
    // NaN, infinities and magnitudes above INT32_MAX give none. Other values round half away from
    // zero: 42.5 gives 43.
    if (!std::isfinite(value) || std::fabs(value) > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(std::llround(value));
}

// ISO-8601 in UTC with milliseconds: 2026-03-01T12:00:00.000Z.
QString isoUtc(const QDateTime& time) {
    // Converting to UTC first makes the literal "Z" correct whatever zone the input carries.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
}

} // namespace

QString BambuStatusMapper::label(int code) {
    // Only these six codes get the Bambu wording. Idle and every other code read "Idle".
    switch (code) {
    case OstrelStatus::preparing:
    case OstrelStatus::printing:
    case OstrelStatus::paused:
    case OstrelStatus::complete:
    case OstrelStatus::error:
    case OstrelStatus::clearBuildPlate:
        return OstrelStatus::line(code, OstrelStatus::Wording::bambu);
    default:
        return QStringLiteral("Idle");
    }
}

int BambuStatusMapper::statusCodeFor(const BambuPrinterSnapshot& s) {
    // The comparison is case-insensitive through upper-casing. An unknown state stays idle. FINISH
    // maps to clearBuildPlate, not to complete.
    const QString state = s.gcodeState.toUpper();
    int code = OstrelStatus::idle;
    if (state == QLatin1String("RUNNING"))
        code = OstrelStatus::printing;
    else if (state == QLatin1String("PAUSE"))
        code = OstrelStatus::paused;
    else if (state == QLatin1String("PREPARE") || state == QLatin1String("SLICING"))
        code = OstrelStatus::preparing;
    else if (state == QLatin1String("FINISH"))
        code = OstrelStatus::clearBuildPlate;
    else if (state == QLatin1String("FAILED") || state == QLatin1String("ERROR"))
        code = OstrelStatus::error;
    if (code == OstrelStatus::error) {
        // FAILED or ERROR counts only with a non-zero print error or at least one HMS entry. For
        // example, "FAILED" with print error 0 and HMS count 0 reports idle.
        const bool realError = (s.printError && *s.printError != 0) || (s.hmsCount && *s.hmsCount >= 1);
        if (!realError)
            code = OstrelStatus::idle;
    }
    return code;
}

std::optional<int> BambuStatusMapper::elapsedSeconds(const BambuPrinterSnapshot& s,
                                                     const std::optional<QDateTime>& localPrintStartedAt) {
    // Sources are tried in this order: a print time of at least 1; seconds since the G-code start
    // (epoch seconds, which must lie in the past); an estimate from remaining time and percent;
    // the local start time; and finally the raw print time, which may be 0 or none.
    if (s.printTime && *s.printTime >= 1)
        return s.printTime;
    const QDateTime now = appClock().now();
    if (s.gcodeStartTime && *s.gcodeStartTime > 0) {
        const qint64 diff = now.toSecsSinceEpoch() - *s.gcodeStartTime;
        if (diff > 0 && diff <= INT32_MAX)
            return static_cast<int>(diff);
    }
    if (s.mcRemainingTime && s.mcPercent && *s.mcPercent > 0.5 && *s.mcPercent < 99.5) {
        // Elapsed = remaining × percent / (100 − percent). For example, 30 minutes remaining at
        // 25% gives 1800 × 25 / 75 = 600 s. The percent bounds keep the divisor at least 0.5.
        const auto v = boundedInt(*s.mcRemainingTime * 60.0 * *s.mcPercent / (100.0 - *s.mcPercent));
        if (v && *v > 0)
            return v;
    }
    if (localPrintStartedAt) {
        // Only a start time in the past counts.
        const qint64 secs = localPrintStartedAt->secsTo(now);
        if (secs > 0 && secs <= INT32_MAX)
            return static_cast<int>(secs);
    }
    return s.printTime;
}

PrinterRuntimeState BambuStatusMapper::toRuntime(const BambuPrinterSnapshot& s,
                                                 const std::optional<QDateTime>& localPrintStartedAt,
                                                 const std::optional<QString>& jobId) {
    const int code = statusCodeFor(s);
    const bool active = OstrelStatus::isActive(code);
    // Active codes show the subtask name, falling back to the label. A known percent replaces it:
    // job none at 42.0 gives "Printing Job: local Percent Complete: 42.0%".
    QString progress = active ? s.subtaskName.value_or(label(code)) : label(code);
    if (active && s.mcPercent)
        progress = QStringLiteral("Printing Job: %1 Percent Complete: %2%")
                       .arg(jobId.value_or(QStringLiteral("local")))
                       .arg(*s.mcPercent, 0, 'f', 1);

    PrinterRuntimeState r;
    // The connection flags are fixed, whatever the snapshot says: LAN only, with the cloud,
    // developer-mode and rejection flags all false.
    r.state = RorediConnectionState::lanOnly;
    r.reportedAt = appClock().now();
    r.nozzleTemp = s.nozzleTemper;
    r.nozzleTarget = s.nozzleTargetTemper;
    r.bedTemp = s.bedTemper;
    r.bedTarget = s.bedTargetTemper;
    // Chamber values are set only for printers that report a chamber; otherwise they keep their
    // defaults.
    if (s.hasChamber) {
        r.chamber = s.chamberTemper;
        r.targetChamber = s.chamberTargetTemper;
    }
    r.progressDetail = progress;
    r.jobId = jobId;
    r.printSeconds = elapsedSeconds(s, localPrintStartedAt);
    r.filamentUsed = s.filamentUsed;
    if (s.mcRemainingTime) {
        // Minutes become seconds after the fraction is truncated (12.7 gives 720). Negative values
        // give 0, and the result is capped at INT32_MAX.
        const qint64 secs = static_cast<qint64>(*s.mcRemainingTime) * 60;
        r.estimatedTime = secs < 0 ? 0 : static_cast<int>(std::min<qint64>(secs, INT32_MAX));
    }
    r.ostrelStatusCode = code;
    r.gcodeState = s.gcodeState;
    r.lanConnected = true;
    r.cloudConnected = false;
    r.developerMode = false;
    r.accessCodeRejected = false;
    r.cloudKeyRejected = false;
    return r;
}

QString BambuStatusMapper::cloudJobId(int code, const std::optional<QString>& jobId) {
    // "0" stands for "no job": no id given, or a code outside printing (idle, complete,
    // clearBuildPlate).
    if (!jobId || code == OstrelStatus::idle || code == OstrelStatus::complete ||
        code == OstrelStatus::clearBuildPlate)
        return QStringLiteral("0");
    return *jobId;
}

Json BambuStatusMapper::toOstrelStatus(const QString& serialNumber, const BambuPrinterSnapshot& s,
                                       const std::optional<QString>& jobId,
                                       const std::optional<QDateTime>& localPrintStartedAt) {
    const PrinterRuntimeState r = toRuntime(s, localPrintStartedAt, jobId);
    // This is the same statusCodeFor() result that toRuntime() stored.
    const int code = r.ostrelStatusCode;
    Json m = Json::object();
    m["serialNumber"] = jsonValue(serialNumber);
    m["status"] = code;
    m["progress"] = jsonValue(label(code));
    m["progressDetail"] = jsonValue(r.progressDetail.value_or(label(code)));
    // The door key appears only when the door is open. toStatusUpdate() always writes it as 0 or
    // 1.
    if (s.doorOpen)
        m["door"] = 1;
    m["tool0"] = realOrZero(s.nozzleTemper);
    m["targetTool0"] = realOrZero(s.nozzleTargetTemper);
    m["bed"] = realOrZero(s.bedTemper);
    m["targetBed"] = realOrZero(s.bedTargetTemper);
    if (s.hasChamber && s.chamberTemper)
        m["chamber"] = *s.chamberTemper;
    if (s.hasChamber && s.chamberTargetTemper)
        m["targetChamber"] = *s.chamberTargetTemper;
    m["printSeconds"] = r.printSeconds.value_or(0);
    m["filamentUsed"] = r.filamentUsed.value_or(0);
    m["estimatedTime"] = r.estimatedTime.value_or(0);
    m["jobId"] = jsonValue(cloudJobId(code, jobId));
    m["bytesRead"] = 0;
    m["fileSize"] = 0;
    // The AMS list is added only when the snapshot yields one.
    if (auto ams = BambuAmsStatus::toOstrelAmsList(s.amsRoot))
        m["ams"] = std::move(*ams);
    return m;
}

Json BambuStatusMapper::toStatusUpdate(const QString& serialNumber, const BambuPrinterSnapshot& s,
                                       const std::optional<QString>& jobId,
                                       const std::optional<QDateTime>& localPrintStartedAt) {
    const PrinterRuntimeState r = toRuntime(s, localPrintStartedAt, jobId);
    const int code = statusCodeFor(s);
    // The percent is rounded to an integer, and is 0 when absent or out of range.
    const int percent = s.mcPercent ? boundedInt(*s.mcPercent).value_or(0) : 0;
    QDateTime start;
    // The G-code start is epoch seconds in UTC. Without it the local start is used, then now.
    if (s.gcodeStartTime)
        start = QDateTime::fromSecsSinceEpoch(*s.gcodeStartTime, Qt::UTC);
    else
        start = localPrintStartedAt.value_or(appClock().now());
    QString job = cloudJobId(code, jobId);
    // The "0" placeholder becomes empty here, so both job keys carry "" when no job is active.
    if (job == QLatin1String("0"))
        job.clear();

    Json m = Json::object();
    m["serialNumber"] = jsonValue(serialNumber);
    m["status"] = code;
    // "progress" is always "0". The percent travels in progressDetail, for example "printer:42%".
    m["progress"] = "0";
    m["progressDetail"] = jsonValue(QStringLiteral("printer:%1%").arg(percent));
    m["estimatedTime"] = r.estimatedTime.value_or(0);
    m["filamentUsed"] = r.filamentUsed.value_or(0);
    m["startTime"] = jsonValue(isoUtc(start));
    m["printSeconds"] = r.printSeconds.value_or(0);
    m["bytesRead"] = 0;
    m["fileSize"] = 0;
    m["temperature"] = realOrZero(s.nozzleTemper);
    m["temperature_bed"] = realOrZero(s.bedTemper);
    m["targetTemperature"] = realOrZero(s.nozzleTargetTemper);
    m["targetTemperature_bed"] = realOrZero(s.bedTargetTemper);
    m["door"] = s.doorOpen ? 1 : 0;
    m["file"] = jsonValue(s.subtaskName.value_or(QString()));
    m["jobId"] = jsonValue(job);
    // The same id is written under both key spellings.
    m["jobID"] = jsonValue(job);
    if (auto ams = BambuAmsStatus::toOstrelAmsList(s.amsRoot))
        m["ams"] = std::move(*ams);
    return m;
}
