/*
 * Samples the open-handle count and the soft limit through two probes, which default to the
 * FdLimits functions, and classifies their ratio into a pressure level. The constructor checks
 * once at once and then on a periodic clock timer. check() logs and emits pressureChanged only
 * when the level differs from the one before.
 */
#include "services/fd_watchdog.h"

#include "core/app_logger.h"
#include "platform/fd_limits.h"

QString fdPressureName(FdPressure pressure) {
    switch (pressure) {
    case FdPressure::unknown:
        return QStringLiteral("unknown");
    case FdPressure::normal:
        return QStringLiteral("normal");
    case FdPressure::elevated:
        return QStringLiteral("elevated");
    case FdPressure::critical:
        return QStringLiteral("critical");
    }
    // Reached only for a value outside the four enumerators, and gives an empty name.
    return QString();
}

FdWatchdog::FdWatchdog(Probe openCount, Probe softLimit, Duration interval)
    : _openCount(openCount ? std::move(openCount) : Probe(&FdLimits::openCount)),
      _softLimit(softLimit ? std::move(softLimit) : Probe(&FdLimits::softLimit)) {
    check();
    _timer = appClock().periodic(interval, [this] { check(); });
}

FdPressure FdWatchdog::classify(std::optional<int> open, std::optional<int> limit) {
    // A missing reading, or a limit of zero or below, gives unknown, which also keeps the division
    // below from dividing by zero.
    if (!open || !limit || *limit <= 0)
        return FdPressure::unknown;
    // Example: 699 open of 1000 is normal; 700 of 1000 is 0.7, elevated; 900 of 1000 is 0.9,
    // critical.
    const double share = static_cast<double>(*open) / static_cast<double>(*limit);
    if (share >= 0.9)
        return FdPressure::critical;
    if (share >= 0.7)
        return FdPressure::elevated;
    return FdPressure::normal;
}

void FdWatchdog::check() {
    _lastOpen = _openCount();
    _lastLimit = _softLimit();
    const FdPressure next = classify(_lastOpen, _lastLimit);
    if (next == _pressure)
        return;
    const FdPressure previous = _pressure;
    _pressure = next;
    // classify returns elevated or critical only when both readings are present, so both optionals
    // hold values in this branch.
    if (next == FdPressure::elevated || next == FdPressure::critical)
        appLog().warn(QStringLiteral("Open file handles %1 of %2: pressure %3")
                          .arg(*_lastOpen)
                          .arg(*_lastLimit)
                          .arg(fdPressureName(next)));
    else if (previous == FdPressure::elevated || previous == FdPressure::critical)
        appLog().info(QStringLiteral("Open file handles back to %1 of %2")
                          .arg(_lastOpen.value_or(0))
                          .arg(_lastLimit.value_or(0)));
    emit pressureChanged(next);
}
