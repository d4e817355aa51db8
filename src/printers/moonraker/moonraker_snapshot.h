#pragma once

#include <QString>

#include <optional>

#include "core/json.h"

// One poll of a Klipper printer, read from the `status` of Moonraker's objects query. Texts are
// trimmed (empty counts as missing); numbers are read from numbers or numeric text.
struct MoonrakerSnapshot {
    QString klippyState = QStringLiteral("ready");
    std::optional<QString> klippyMessage;
    QString printState = QStringLiteral("standby");
    std::optional<QString> printMessage;
    std::optional<QString> filename;
    // Seconds.
    std::optional<double> printDuration;
    // Millimetres.
    std::optional<double> filamentUsed;
    // Fraction 0 to 1.
    std::optional<double> progress;
    std::optional<qint64> fileSize;
    std::optional<double> nozzleTemp;
    std::optional<double> nozzleTarget;
    std::optional<double> bedTemp;
    std::optional<double> bedTarget;
    std::optional<double> chamberTemp;
    std::optional<double> chamberTarget;
    std::optional<int> currentLayer;
    std::optional<int> totalLayer;
    // From the file's metadata: seconds and millimetres for the whole job.
    std::optional<int> estimatedTotal;
    std::optional<int> filamentTotal;

    // `chamberObject` names the chamber heater or sensor, when the printer has one.
    static MoonrakerSnapshot fromStatus(const Json& status, const std::optional<QString>& chamberObject,
                                        std::optional<int> estimatedTotal = std::nullopt,
                                        std::optional<int> filamentTotal = std::nullopt);

    bool isPrinting() const { return printState == QLatin1String("printing"); }
    // Printing or paused.
    bool isActive() const { return isPrinting() || printState == QLatin1String("paused"); }
    // A copy in "standby".
    MoonrakerSnapshot withPrintState() const;

    bool operator==(const MoonrakerSnapshot&) const = default;
};

namespace moonraker_json {
// A number, or numeric text; none otherwise.
std::optional<double> number(const Json& object, const char* key);
// An integer, a whole-valued number or integer text; none otherwise.
std::optional<qint64> integer(const Json& object, const char* key);
// Trimmed text; none when missing or empty.
std::optional<QString> text(const Json& object, const char* key);
// The object at `key`, or an empty object.
const Json& object(const Json& parent, const char* key);
} // namespace moonraker_json
