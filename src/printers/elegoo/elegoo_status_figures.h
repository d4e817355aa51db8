#pragma once

#include <QString>

#include <optional>

#include "core/json.h"
#include "printers/gcode_info.h"
#include "printers/printer_runtime_state.h"

// What both Elegoo status mappers (SDCP and CC2) work out from a printer report, and the runtime
// state and cloud payloads built from it. The mappers differ only in how they fill this in.
struct ElegooStatusFigures {
    int code = 0;
    std::optional<double> nozzleTemp;
    std::optional<double> nozzleTarget;
    std::optional<double> bedTemp;
    std::optional<double> bedTarget;
    std::optional<double> chamber;
    std::optional<double> targetChamber;
    // Percent done (0…100).
    std::optional<double> percent;
    // Seconds printed so far, when the report has them (already rounded).
    std::optional<qint64> elapsedSeconds;
    // Seconds left, when the report has them (not negative).
    std::optional<qint64> remainingSeconds;
    // Shown in the progress text when the cloud gave no job id ("local" when none).
    std::optional<QString> printerJobName;

    // The Elegoo status line for a code (codes without one read "Idle").
    static QString label(int code);
    // Codes whose job timings are reported (2, 3, 4, 6, 15) and whose remaining time is (2, 3, 4, 6).
    static bool reportsTimings(int code);
    static bool reportsRemaining(int code);

    std::optional<int> printSeconds() const;
    std::optional<int> estimatedTime() const;
    // The whole file's length at 15, the share of the percent for other timing codes.
    std::optional<int> filamentUsed(const GcodeInfo& gcode) const;
    // Now in UTC minus the seconds printed (codes 2, 3, 4, 6), ISO-8601 with milliseconds.
    QString startTimeIso() const;

    PrinterRuntimeState runtime(const GcodeInfo& gcode, bool lanConnected,
                                std::optional<QDateTime> reportedAt) const;
    Json ostrelStatus(const QString& serial, const std::optional<QString>& jobId,
                      const GcodeInfo& gcode) const;
    Json statusUpdate(const QString& serial, const std::optional<QString>& jobId,
                      const GcodeInfo& gcode) const;
};
