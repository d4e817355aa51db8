#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include "core/json.h"
#include "printers/moonraker/moonraker_snapshot.h"
#include "printers/printer_runtime_state.h"

// Maps a Moonraker snapshot to the Ostrel status code, the runtime state shown to the user and
// the cloud's "status" and "statusUpdate" maps. Pure functions of their inputs and the project
// clock's now.
class MoonrakerStatusMapper {
public:
    // Klippy shutdown/error/disconnected 12, startup 2; printing with filament used 3, printing
    // before any filament 2; paused 4; complete 15; error 12; anything else 0.
    static int statusCode(const MoonrakerSnapshot& snapshot);
    static QString statusLabel(const MoonrakerSnapshot& snapshot);
    static QString label(int code);

    static PrinterRuntimeState toRuntime(const MoonrakerSnapshot& snapshot, bool unauthorized,
                                         bool lanConnected, const std::optional<QDateTime>& lastAnswerAt);
    static Json toOstrelStatus(const QString& serial, const MoonrakerSnapshot& snapshot,
                               const std::optional<QString>& cloudJobId);
    static Json toStatusUpdate(const QString& serial, const MoonrakerSnapshot& snapshot,
                               const std::optional<QString>& cloudJobId);

    // Derived values (none where the code does not carry them).
    static std::optional<double> percent(const MoonrakerSnapshot& snapshot);
    static std::optional<int> printSeconds(const MoonrakerSnapshot& snapshot);
    static std::optional<int> filamentUsed(const MoonrakerSnapshot& snapshot);
    static std::optional<int> remainingSeconds(const MoonrakerSnapshot& snapshot);
    static qint64 fileSize(const MoonrakerSnapshot& snapshot);
    // Now (UTC), less the print duration while a job runs, as ISO-8601 text.
    static QString startTime(const MoonrakerSnapshot& snapshot);
};
