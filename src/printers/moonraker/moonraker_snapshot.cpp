/*
 * Reads one Moonraker objects-query status into a MoonrakerSnapshot through the moonraker_json
 * helpers. With these helpers a missing key, a wrong type or unparsable text becomes an empty
 * optional rather than an exception. fromStatus looks up each section with object(), which returns
 * a shared empty object, so lookups inside a missing section return none. Text states default to
 * ready and standby when absent.
 */
#include "printers/moonraker/moonraker_snapshot.h"

#include <cmath>

namespace moonraker_json {

const Json& object(const Json& parent, const char* key) {
    // A function-local static keeps the returned reference valid after the call, and fromStatus
    // keeps a pointer to it.
    static const Json empty = Json::object();
    if (!parent.is_object())
        return empty;
    const auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? *it : empty;
}

std::optional<double> number(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number())
        return it->get<double>();
    if (it->is_string()) {
        bool ok = false;
        const double value = toQ(it->get<std::string>()).trimmed().toDouble(&ok);
        // Text that parses to a non-finite value is dropped like unparsable text.
        if (ok && std::isfinite(value))
            return value;
    }
    return std::nullopt;
}

std::optional<qint64> integer(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Only whole values below 9e15 in magnitude convert, which stays inside the range a double
        // holds exactly. For example, 12.0 gives 12 while 12.5 gives none.
        if (std::isfinite(value) && value == std::floor(value) && std::abs(value) < 9e15)
            return static_cast<qint64>(value);
        return std::nullopt;
    }
    if (it->is_string()) {
        bool ok = false;
        const qint64 value = toQ(it->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return value;
    }
    return std::nullopt;
}

std::optional<QString> text(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    // Numbers and booleans are accepted and turned into text. Arrays, objects and null count as
    // missing.
    if (it == object.end() || !(it->is_string() || it->is_number() || it->is_boolean()))
        return std::nullopt;
    const QString value = jsonValueText(*it).value_or(QString()).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

} // namespace moonraker_json

using namespace moonraker_json;

MoonrakerSnapshot MoonrakerSnapshot::fromStatus(const Json& status,
                                                const std::optional<QString>& chamberObject,
                                                std::optional<int> estimatedTotal,
                                                std::optional<int> filamentTotal) {
    MoonrakerSnapshot s;
    const Json& webhooks = object(status, "webhooks");
    s.klippyState = text(webhooks, "state").value_or(QStringLiteral("ready"));
    s.klippyMessage = text(webhooks, "state_message");
    const Json& stats = object(status, "print_stats");
    s.printState = text(stats, "state").value_or(QStringLiteral("standby"));
    s.printMessage = text(stats, "message");
    s.filename = text(stats, "filename");
    s.printDuration = number(stats, "print_duration");
    s.filamentUsed = number(stats, "filament_used");
    const Json& info = object(stats, "info");
    if (const auto v = integer(info, "current_layer"))
        s.currentLayer = static_cast<int>(*v);
    if (const auto v = integer(info, "total_layer"))
        s.totalLayer = static_cast<int>(*v);
    const Json& sdcard = object(status, "virtual_sdcard");
    const auto display = number(object(status, "display_status"), "progress");
    // display_status progress wins only when above zero. A 0 there falls back to virtual_sdcard,
    // so display 0 and sdcard 0.42 give 0.42.
    s.progress = display && *display > 0 ? display : number(sdcard, "progress");
    s.fileSize = integer(sdcard, "file_size");

    // Starts from the extruder section. When toolhead names another extruder whose section is
    // present and non-empty, that section supplies the nozzle temperature and target instead.
    const Json* extruder = &object(status, "extruder");
    if (const auto named = text(object(status, "toolhead"), "extruder")) {
        const Json& active = object(status, toStd(*named).c_str());
        if (!active.empty())
            extruder = &active;
    }
    s.nozzleTemp = number(*extruder, "temperature");
    s.nozzleTarget = number(*extruder, "target");
    const Json& bed = object(status, "heater_bed");
    s.bedTemp = number(bed, "temperature");
    s.bedTarget = number(bed, "target");
    // Without a chamber object name, both chamber fields stay none.
    if (chamberObject) {
        const Json& chamber = object(status, toStd(*chamberObject).c_str());
        s.chamberTemp = number(chamber, "temperature");
        s.chamberTarget = number(chamber, "target");
    }
    s.estimatedTotal = estimatedTotal;
    s.filamentTotal = filamentTotal;
    return s;
}

MoonrakerSnapshot MoonrakerSnapshot::withPrintState() const {
    MoonrakerSnapshot copy = *this;
    copy.printState = QStringLiteral("standby");
    return copy;
}
