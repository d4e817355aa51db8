/*
 * Maps status codes to the words shown to users, where only printing depends on the wording.
 * isActive decides which codes count as a running job.
 */
#include "printers/ostrel_status.h"

namespace OstrelStatus {

QString line(int code, Wording wording) {
    switch (code) {
    case preparing:
        return QStringLiteral("Preparing");
    case printing:
        return wording == Wording::bambu ? QStringLiteral("Printing") : QStringLiteral("Job Printing");
    case paused:
        return QStringLiteral("Paused");
    case canceling:
        return QStringLiteral("Canceling");
    case complete:
        return QStringLiteral("Complete");
    case changingFilament:
        return QStringLiteral("Changing filament");
    case error:
        return QStringLiteral("Error");
    case doorOpen:
        return QStringLiteral("Door open");
    case clearBuildPlate:
        return QStringLiteral("Clear build plate");
    // Any code not matched above, including 0, 1, 5 and unknown values, shows as Idle.
    default:
        return QStringLiteral("Idle");
    }
}

// Canceling and changing filament do not count as active.
bool isActive(int code) {
    return code == preparing || code == printing || code == paused;
}

} // namespace OstrelStatus
