#pragma once

#include <QObject>

#include "core/clock.h"

// How close the process is to its limit of open handles.
enum class FdPressure { unknown, normal, elevated, critical };

QString fdPressureName(FdPressure pressure);

// Watches the number of open handles against the soft limit and tells observers when the
// pressure level changes: elevated from 70 % of the limit, critical from 90 %. Where the
// platform cannot tell, the pressure stays unknown.
class FdWatchdog : public QObject {
    Q_OBJECT
public:
    using Probe = std::function<std::optional<int>()>;

    explicit FdWatchdog(Probe openCount = {}, Probe softLimit = {},
                        Duration interval = std::chrono::seconds(30));

    FdPressure pressure() const { return _pressure; }
    std::optional<int> lastOpenCount() const { return _lastOpen; }
    std::optional<int> lastSoftLimit() const { return _lastLimit; }

    // Probes once now (also called by the timer).
    void check();

    static FdPressure classify(std::optional<int> open, std::optional<int> limit);

signals:
    void pressureChanged(FdPressure pressure);

private:
    Probe _openCount;
    Probe _softLimit;
    FdPressure _pressure = FdPressure::unknown;
    std::optional<int> _lastOpen;
    std::optional<int> _lastLimit;
    Timer _timer;
};
