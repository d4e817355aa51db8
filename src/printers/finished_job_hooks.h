#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

// Extra operations of drivers that remember finished jobs on the printer and can look for their
// camera again (Bambu). The session reaches them by testing the adapter for this interface.
class FinishedJobHooks {
public:
    virtual ~FinishedJobHooks() = default;
    // Looks for the camera again after the model changed.
    virtual QCoro::Task<void> reprobeCamera() = 0;
    // A key of the last finished job, compared with the stored plate-cleared key.
    virtual std::optional<QString> finishedJobKey() const = 0;
    // Deletes the finished job's file from the printer.
    virtual void cleanupFinishedJobFile() = 0;
};
