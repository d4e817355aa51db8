#pragma once

#include <QString>

#include <optional>

#include "core/json.h"

// One poll of a PrusaLink printer, read from the `printer` and `job` objects of /api/v1/status.
// Numbers are read from their text form: a value that does not parse gives nothing, and the
// integer fields take whole numbers only.
struct PrusaPrinterSnapshot {
    QString printerState = QStringLiteral("IDLE");
    std::optional<double> tempNozzle;
    std::optional<double> targetNozzle;
    std::optional<double> tempBed;
    std::optional<double> targetBed;
    std::optional<double> axisZ;
    std::optional<int> flow;
    std::optional<int> speed;
    std::optional<int> fanHotend;
    std::optional<int> fanPrint;
    // Percent.
    std::optional<double> progress;
    // Seconds left.
    std::optional<int> estimatedTime;
    // Seconds printed.
    std::optional<int> printSeconds;
    std::optional<qint64> jobId;
    std::optional<QString> jobState;
    std::optional<QString> statusPrinterMessage;

    // `printer` and `job` may be anything; non-objects read as empty.
    static PrusaPrinterSnapshot fromStatus(const Json& printer, const Json& job);

    // The printer or its job reads "FINISHED" (any letter case).
    bool isFinished() const;

    bool operator==(const PrusaPrinterSnapshot&) const = default;
};

namespace prusa_json {
std::optional<double> number(const Json& object, const char* key);
std::optional<qint64> integer(const Json& object, const char* key);
} // namespace prusa_json
