#pragma once

#include <QString>

#include <optional>

// Drivers that keep the finished job on the printer until the plate is cleared (Bambu). Reached
// through PrinterAdapter::finishedJobFile().
class FinishedJobFile {
public:
    virtual ~FinishedJobFile() = default;
    // A key of the last finished job, compared with the remembered plate-cleared key; none when
    // the printer reports no finished job.
    virtual std::optional<QString> finishedJobKey() const = 0;
    // Deletes the finished job's file from the printer; never raises.
    virtual void cleanupFinishedJobFile() = 0;
};
