/*
 * Assembles the JSON document served as the LAN status page: the app version, the cloud flag, and
 * one object per configured printer in the manager's order. Each printer's runtime state is read
 * once from the manager, and the two helpers map absent readings to JSON null. A camera path is
 * given only for a feed the MJPEG server actually serves. The age of each last report is measured
 * against a single clock reading taken at the start of build().
 */
#include "services/lan_status_report.h"

#include <QUrl>

#include <cmath>

#include "core/app_config.h"
#include "core/clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "printers/ostrel_status.h"
#include "services/roredi_manager.h"

namespace {

template <typename T> Json optional(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json optionalText(const std::optional<QString>& value) {
    return value ? jsonValue(*value) : Json(nullptr);
}

// Whole per cent of the job done, from the time printed and the time left; null without a job.
Json progressPercent(const PrinterRuntimeState& state) {
    if (!state.isActive() || !state.printSeconds || !state.estimatedTime)
        return nullptr;
    // Negative counters are clamped to zero. Example: 1800 s printed and 600 s left give round(100
    // * 1800 / 2400) = 75.
    const int done = std::max(0, *state.printSeconds);
    const int total = done + std::max(0, *state.estimatedTime);
    // Zero printed with zero left would divide by zero, so null is returned instead.
    if (total <= 0)
        return nullptr;
    return static_cast<int>(std::lround(100.0 * done / total));
}

// The first of the printer's feed names the server serves, as a path on the same server.
Json cameraPath(const PrinterConfig& printer, const LanMjpegServer& server) {
    // The cloud serial is tried before the LAN serial; a name that is unset or blank after
    // trimming is skipped.
    for (const std::optional<QString>& name :
         {printer.cloudSerial, std::optional<QString>(printer.lanSerial)}) {
        const QString trimmed = name.value_or(QString()).trimmed();
        if (!trimmed.isEmpty() && server.feed(trimmed))
            return toStd(QStringLiteral("/mjpeg/") + QString::fromLatin1(QUrl::toPercentEncoding(trimmed)));
    }
    return nullptr;
}

} // namespace

Json LanStatusReport::build(const RorediManager& manager, const LanMjpegServer& server) {
    const QDateTime now = appClock().now();
    Json printers = Json::array();
    for (const PrinterConfig& printer : manager.printers()) {
        const PrinterRuntimeState state = manager.runtimeFor(printer.id);
        // A name that is blank or only whitespace falls back to the printer's label.
        const QString name = printer.name.value_or(QString()).trimmed();
        Json item = Json::object();
        item["id"] = toStd(printer.id);
        item["name"] = toStd(name.isEmpty() ? printer.label() : name);
        item["model"] = toStd(printer.displayModel());
        item["family"] = toStd(printerTypeDisplayName(printer.type));
        item["connection"] = toStd(rorediConnectionStateName(state.state));
        item["status"] = toStd(OstrelStatus::line(state.ostrelStatusCode));
        item["statusCode"] = state.ostrelStatusCode;
        item["detail"] = optionalText(state.progressDetail);
        item["progressPercent"] = progressPercent(state);
        item["printSeconds"] = optional(state.printSeconds);
        item["remainingSeconds"] = optional(state.estimatedTime);
        item["temperatures"] =
            Json{{"nozzle", optional(state.nozzleTemp)}, {"nozzleTarget", optional(state.nozzleTarget)},
                 {"bed", optional(state.bedTemp)},       {"bedTarget", optional(state.bedTarget)},
                 {"chamber", optional(state.chamber)},   {"chamberTarget", optional(state.targetChamber)}};
        item["lastReportAgeSeconds"] =
            state.reportedAt ? Json(std::max<qint64>(0, state.reportedAt->secsTo(now))) : Json(nullptr);
        item["camera"] = cameraPath(printer, server);
        printers.push_back(std::move(item));
    }
    Json report = Json::object();
    report["app"] = "Brevant Roredi";
    report["version"] = toStd(AppConfig::version());
    report["cloudConnected"] = manager.connected();
    report["printers"] = std::move(printers);
    return report;
}
