/*
 * Builds a PrusaPrinterSnapshot from the printer and job objects of a PrusaLink status answer.
 * Every number is read from the field's text form, so a missing, non-numeric or out-of-range value
 * becomes an empty optional rather than an error.
 */
#include "printers/prusa/prusa_printer_snapshot.h"

#include <limits>

namespace prusa_json {

// The text is trimmed before parsing: " 215.3 " gives 215.3, and "abc" gives nothing.
std::optional<double> number(const Json& object, const char* key) {
    const auto text = jsonFieldText(object, key);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const double value = text->trimmed().toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// Whole numbers only, because toLongLong rejects a fraction: "12" gives 12, while "12.0" gives
// nothing.
std::optional<qint64> integer(const Json& object, const char* key) {
    const auto text = jsonFieldText(object, key);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace prusa_json

namespace {

// Values outside int give nothing; for example, 3000000000 is above the int maximum.
std::optional<int> smallInteger(const Json& object, const char* key) {
    const auto value = prusa_json::integer(object, key);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<QString> text(const Json& object, const char* key) {
    // A non-object reads as a missing field.
    if (!object.is_object())
        return std::nullopt;
    return jsonFieldText(object, key);
}

} // namespace

PrusaPrinterSnapshot PrusaPrinterSnapshot::fromStatus(const Json& printer, const Json& job) {
    // A non-object argument is replaced by an empty object, so all of its fields read as missing.
    const Json p = printer.is_object() ? printer : Json::object();
    const Json j = job.is_object() ? job : Json::object();
    PrusaPrinterSnapshot s;
    const QString state = text(p, "state").value_or(QString());
    // A missing or empty state becomes "IDLE", the same as the default.
    s.printerState = state.isEmpty() ? QStringLiteral("IDLE") : state;
    s.tempNozzle = prusa_json::number(p, "temp_nozzle");
    s.targetNozzle = prusa_json::number(p, "target_nozzle");
    s.tempBed = prusa_json::number(p, "temp_bed");
    s.targetBed = prusa_json::number(p, "target_bed");
    s.axisZ = prusa_json::number(p, "axis_z");
    s.flow = smallInteger(p, "flow");
    s.speed = smallInteger(p, "speed");
    s.fanHotend = smallInteger(p, "fan_hotend");
    s.fanPrint = smallInteger(p, "fan_print");
    s.progress = prusa_json::number(j, "progress");
    s.estimatedTime = smallInteger(j, "time_remaining");
    s.printSeconds = smallInteger(j, "time_printing");
    s.jobId = prusa_json::integer(j, "id");
    s.jobState = text(j, "state");
    // The message is read only when status_printer is itself an object.
    if (p.contains("status_printer") && p["status_printer"].is_object())
        s.statusPrinterMessage = text(p["status_printer"], "message");
    return s;
}

bool PrusaPrinterSnapshot::isFinished() const {
    // A finished job counts even while the printer state says something else.
    return printerState.compare(QLatin1String("FINISHED"), Qt::CaseInsensitive) == 0 ||
           (jobState && jobState->compare(QLatin1String("FINISHED"), Qt::CaseInsensitive) == 0);
}
