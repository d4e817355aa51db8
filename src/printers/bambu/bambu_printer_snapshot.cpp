/*
 * Builds a BambuPrinterSnapshot from one printer JSON report and merges partial snapshots into a
 * running one. Reading is lenient: each field takes a snake_case or camelCase key, numbers or
 * numeric strings, and an unreadable value leaves that field absent instead of rejecting the
 * report. Reports that carry only some fields give snapshots with the rest absent. merge keeps the
 * older value for every absent field, so successive partial reports add up to a full picture.
 */
#include "printers/bambu/bambu_printer_snapshot.h"

#include <cmath>

namespace BambuValues {

// Takes numbers and trimmed numeric strings, and rejects NaN and infinities. For example, " 21.5 "
// gives 21.5, while "abc", true or null give none.
std::optional<double> readReal(const Json& value) {
    double d = 0;
    if (value.is_number()) {
        d = value.get<double>();
    } else if (value.is_string()) {
        bool ok = false;
        d = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!std::isfinite(d))
        return std::nullopt;
    return d;
}

// Integers pass as they are. Floats, and strings that are not plain integers, are rounded to the
// nearest value with llround. The 9e18 limit keeps the cast inside qint64, whose maximum is about
// 9.22e18. For example, "42" gives 42 through toLongLong, "41.6" gives 42 and 2.5 gives 3.
std::optional<qint64> readInt(const Json& value) {
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9.0e18)
            return std::nullopt;
        return static_cast<qint64>(std::llround(d));
    }
    if (!value.is_string())
        return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
    bool ok = false;
    const qint64 i = text.toLongLong(&ok);
    if (ok)
        return i;
    const double d = text.toDouble(&ok);
    if (!ok || !std::isfinite(d) || std::fabs(d) > 9.0e18)
        return std::nullopt;
    return static_cast<qint64>(std::llround(d));
}

// The first key found wins even when its value is unreadable, and later keys are not tried. For
// example, {"nozzle_temper": "x", "nozzleTemper": 200} yields "x", so realAt gives none.
const Json* firstPresent(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object())
        return nullptr;
    for (const char* key : keys) {
        auto it = object.find(key);
        if (it != object.end())
            return &*it;
    }
    return nullptr;
}

} // namespace BambuValues

using namespace BambuValues;

namespace {

std::optional<double> realAt(const Json& s, std::initializer_list<const char*> keys) {
    const Json* v = firstPresent(s, keys);
    return v ? readReal(*v) : std::nullopt;
}

std::optional<qint64> intAt(const Json& s, std::initializer_list<const char*> keys) {
    const Json* v = firstPresent(s, keys);
    return v ? readInt(*v) : std::nullopt;
}

// Values outside the int range give none instead of being truncated.
std::optional<int> int32At(const Json& s, std::initializer_list<const char*> keys) {
    auto v = intAt(s, keys);
    if (!v || *v > INT32_MAX || *v < INT32_MIN)
        return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<QString> textAt(const Json& s, std::initializer_list<const char*> keys) {
    const Json* v = firstPresent(s, keys);
    return v ? jsonValueText(*v) : std::nullopt;
}

bool hasAny(const Json& s, std::initializer_list<const char*> keys) {
    return firstPresent(s, keys) != nullptr;
}

// The presence of any of these keys marks a report without "print" as status telemetry.
const std::initializer_list<const char*> telemetryKeys{
    "nozzle_temper", "nozzleTemper", "bed_temper", "bedTemper",      "gcode_state",
    "gcodeState",    "mc_percent",   "mcPercent",  "chamber_temper", "chamberTemper"};

// A positive print_time-style value within int range wins. Otherwise the elapsed time is now minus
// gcode_start_time in epoch seconds: a start of 1000 with now at 1600 gives 600, and a zero or
// negative difference gives none.
std::optional<int> elapsedInReport(const Json& s, const QDateTime& now) {
    if (const Json* v = firstPresent(s, {"print_time", "printTime", "mc_print_time"})) {
        auto t = readInt(*v);
        if (t && *t > 0 && *t <= INT32_MAX)
            return static_cast<int>(*t);
    }
    auto start = intAt(s, {"gcode_start_time", "gcodeStartTime"});
    if (start && *start > 0) {
        const qint64 diff = now.toSecsSinceEpoch() - *start;
        if (diff > 0 && diff <= INT32_MAX)
            return static_cast<int>(diff);
    }
    return std::nullopt;
}

const Json* objectAt(const Json& parent, const char* key) {
    if (!parent.is_object())
        return nullptr;
    auto it = parent.find(key);
    return it != parent.end() && it->is_object() ? &*it : nullptr;
}

} // namespace

BambuPrinterSnapshot BambuPrinterSnapshot::empty() {
    BambuPrinterSnapshot s;
    s.gcodeState = QStringLiteral("IDLE");
    return s;
}

// A report without "print" needs "ams" or a telemetry key, and a non-object "print" rejects the
// report. Fields come from "print" when present, else from the report itself. The report is taken
// by value because its ams object is moved out at the end.
std::optional<BambuPrinterSnapshot> BambuPrinterSnapshot::parse(Json report, const QDateTime& now) {
    if (!report.is_object())
        return std::nullopt;
    const auto printIt = report.find("print");
    const bool hasPrint = printIt != report.end();
    if (hasPrint && !printIt->is_object())
        return std::nullopt;
    if (!hasPrint && !report.contains("ams") && !hasAny(report, telemetryKeys))
        return std::nullopt;
    const Json& s = hasPrint ? *printIt : report;

    BambuPrinterSnapshot snap;
    // A null state means "IDLE". A value that renders as no text gives an empty string, which
    // merge treats as no update.
    if (const Json* state = firstPresent(s, {"gcode_state", "gcodeState"}))
        snap.gcodeState =
            state->is_null() ? QStringLiteral("IDLE") : jsonValueText(*state).value_or(QString());
    snap.nozzleTemper = realAt(s, {"nozzle_temper", "nozzleTemper"});
    snap.nozzleTargetTemper = realAt(s, {"nozzle_target_temper", "nozzleTargetTemper"});
    snap.bedTemper = realAt(s, {"bed_temper", "bedTemper"});
    snap.bedTargetTemper = realAt(s, {"bed_target_temper", "bedTargetTemper"});
    // Chamber values are read only when a chamber key is present. hasChamber tells merge whether
    // to overwrite them.
    snap.hasChamber =
        hasAny(s, {"chamber_temper", "chamberTemper", "chamber_target_temper", "chamberTargetTemper"});
    if (snap.hasChamber) {
        snap.chamberTemper = realAt(s, {"chamber_temper", "chamberTemper"});
        snap.chamberTargetTemper = realAt(s, {"chamber_target_temper", "chamberTargetTemper"});
    }
    snap.mcPercent = realAt(s, {"mc_percent", "mcPercent"});
    snap.mcRemainingTime = int32At(s, {"mc_remaining_time", "mcRemainingTime"});
    snap.printTime = elapsedInReport(s, now);
    snap.gcodeStartTime = intAt(s, {"gcode_start_time", "gcodeStartTime"});
    snap.filamentUsed = int32At(s, {"filament_used", "filamentUsed"});
    snap.subtaskName = textAt(s, {"subtask_name", "subtaskName"});
    snap.subtaskId = textAt(s, {"subtask_id", "subtaskId"});
    snap.taskId = textAt(s, {"task_id", "taskId"});
    snap.printError = int32At(s, {"print_error", "printError"});
    if (auto hms = s.find("hms"); hms != s.end() && hms->is_array())
        snap.hmsCount = static_cast<int>(hms->size());
    // Bit 0x800000 of home_flag sets doorOpen. hasDoorFlag lets merge overwrite doorOpen, false
    // included, only when the flag was present.
    if (auto flag = intAt(s, {"home_flag"})) {
        snap.doorOpen = (*flag & 0x800000) != 0;
        snap.hasDoorFlag = true;
    }

    // The report's top-level "ams" is preferred over the one inside "print". The cast only drops
    // const, so the object can be moved out of the owned report at the end.
    Json* ams = const_cast<Json*>(objectAt(report, "ams"));
    if (!ams)
        ams = const_cast<Json*>(objectAt(s, "ams"));
    if (ams) {
        // Collects the trays of every unit under ams.ams, then those of ams.tray, skipping any
        // entry that is not an object.
        if (auto units = ams->find("ams"); units != ams->end() && units->is_array()) {
            for (const Json& unit : *units) {
                const auto trays = unit.is_object() ? unit.find("tray") : unit.end();
                if (!unit.is_object() || trays == unit.end() || !trays->is_array())
                    continue;
                for (const Json& tray : *trays)
                    if (tray.is_object())
                        snap.amsTrays.push_back(tray);
            }
        }
        if (auto trays = ams->find("tray"); trays != ams->end() && trays->is_array())
            for (const Json& tray : *trays)
                if (tray.is_object())
                    snap.amsTrays.push_back(tray);
    }
    // The external spool comes from print.vt_tray, else from the report's vt_tray. It is added
    // only when its type is non-empty and not "empty" in any case, and flagged "__external" so
    // tray counts can skip it.
    const Json* external = objectAt(s, "vt_tray");
    if (!external)
        external = objectAt(report, "vt_tray");
    if (external) {
        const Json* type = firstPresent(*external, {"tray_type", "type"});
        const QString typeText = type ? jsonValueText(*type).value_or(QString()) : QString();
        if (!typeText.isEmpty() && typeText.compare(QLatin1String("empty"), Qt::CaseInsensitive) != 0) {
            Json copy = *external;
            copy["__external"] = true;
            snap.amsTrays.push_back(std::move(copy));
        }
    }
    // Telemetry is marked by a "print" object, a telemetry key or at least one tray.
    snap.hasTelemetry = hasPrint || hasAny(s, telemetryKeys) || !snap.amsTrays.empty();
    if (ams)
        snap.amsRoot = std::move(*ams); // last: `s` may no longer be read after this
    return snap;
}

// Works on copies of both snapshots, and the newer one's present fields win.
BambuPrinterSnapshot BambuPrinterSnapshot::merge(const BambuPrinterSnapshot& newer) const {
    BambuPrinterSnapshot merged = *this;
    merged.mergeFrom(BambuPrinterSnapshot(newer));
    return merged;
}

// take moves only present optionals. For example, an older nozzleTemper of 210 with an absent
// newer one stays 210, while a newer 215 replaces it. hasChamber and hasTelemetry can turn on but
// never off.
void BambuPrinterSnapshot::mergeFrom(BambuPrinterSnapshot&& n) {
    auto take = [](auto& mine, auto& newer) {
        if (newer)
            mine = std::move(newer);
    };
    if (!n.gcodeState.isEmpty())
        gcodeState = std::move(n.gcodeState);
    take(nozzleTemper, n.nozzleTemper);
    take(nozzleTargetTemper, n.nozzleTargetTemper);
    take(bedTemper, n.bedTemper);
    take(bedTargetTemper, n.bedTargetTemper);
    if (n.hasChamber) {
        take(chamberTemper, n.chamberTemper);
        take(chamberTargetTemper, n.chamberTargetTemper);
    }
    hasChamber = hasChamber || n.hasChamber;
    take(mcPercent, n.mcPercent);
    take(mcRemainingTime, n.mcRemainingTime);
    take(printTime, n.printTime);
    take(gcodeStartTime, n.gcodeStartTime);
    take(filamentUsed, n.filamentUsed);
    take(subtaskName, n.subtaskName);
    take(subtaskId, n.subtaskId);
    take(taskId, n.taskId);
    take(printError, n.printError);
    take(hmsCount, n.hmsCount);
    if (n.hasDoorFlag) {
        doorOpen = n.doorOpen;
        hasDoorFlag = true;
    }
    // The tray list is replaced as a whole, not per tray, and an empty newer list keeps the old
    // trays.
    if (!n.amsTrays.empty())
        amsTrays = std::move(n.amsTrays);
    take(amsRoot, n.amsRoot);
    hasTelemetry = hasTelemetry || n.hasTelemetry;
}
