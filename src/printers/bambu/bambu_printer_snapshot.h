#pragma once

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

#include "core/json.h"

// What the printer's reports said, merged over time. "Unknown" (empty optional) means that no
// report carried the value. Reports come in snake_case or camelCase; both are read.
struct BambuPrinterSnapshot {
    QString gcodeState;
    std::optional<double> nozzleTemper;
    std::optional<double> nozzleTargetTemper;
    std::optional<double> bedTemper;
    std::optional<double> bedTargetTemper;
    std::optional<double> chamberTemper;
    std::optional<double> chamberTargetTemper;
    bool hasChamber = false;
    std::optional<double> mcPercent;
    // Minutes.
    std::optional<int> mcRemainingTime;
    // Elapsed seconds as the report gave them (see parse).
    std::optional<int> printTime;
    // Seconds since the epoch.
    std::optional<qint64> gcodeStartTime;
    std::optional<int> filamentUsed;
    std::optional<QString> subtaskName;
    std::optional<QString> subtaskId;
    std::optional<QString> taskId;
    std::optional<int> printError;
    std::optional<int> hmsCount;
    // From the door bit of "home_flag"; `hasDoorFlag` tells whether the report carried it, so a
    // report without it keeps the door as it was.
    bool doorOpen = false;
    bool hasDoorFlag = false;
    // Every AMS tray, unit after unit, then the external spool (marked "__external": true).
    std::vector<Json> amsTrays;
    std::optional<Json> amsRoot;
    bool hasTelemetry = false;

    // Before any report: idle, no chamber, door closed, no trays, no telemetry.
    static BambuPrinterSnapshot empty();

    // The partial snapshot of one report, or nothing when the report carries nothing of
    // interest or its "print" value is not an object. `now` feeds the elapsed time derived from
    // "gcode_start_time".
    // Taking the report by value lets a caller that no longer needs it move it in (the AMS
    // object is then moved rather than copied).
    static std::optional<BambuPrinterSnapshot> parse(Json report, const QDateTime& now);

    // This (older) snapshot updated by `newer`: known values of the newer win, the rest stays.
    BambuPrinterSnapshot merge(const BambuPrinterSnapshot& newer) const;
    // The same merge in place, taking the newer snapshot's values over without copying them.
    void mergeFrom(BambuPrinterSnapshot&& newer);

    bool operator==(const BambuPrinterSnapshot&) const = default;
};

// Reading of loosely typed report values.
namespace BambuValues {
// A real from the value's text form; unknown when that is not a number.
std::optional<double> readReal(const Json& value);
// An integer as is, a real rounded (halves away from zero), text trimmed and parsed as an
// integer or else a decimal that is rounded; anything else unknown.
std::optional<qint64> readInt(const Json& value);
// The first of `keys` present in `object` (even with null), or nullptr.
const Json* firstPresent(const Json& object, std::initializer_list<const char*> keys);
} // namespace BambuValues
