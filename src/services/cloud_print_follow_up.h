#pragma once

#include <QString>

#include <deque>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "printers/printer_runtime_state.h"

// Follows a cloud print from the moment it is handed to the printer until the printer reports it
// finished, from the printer's status reports alone. It does no I/O: every input returns the
// actions the session carries out, in order, and a report may be rewritten in place (the
// "Preparing" mask, a refused job shown as idle).
//
// A cloud job is reported at most once: a job that was reported completed, abandoned or canceled
// is never reported again, whatever the printer keeps saying about it.
class CloudPrintFollowUp {
public:
    // A print handed over and never seen printing is abandoned after this long.
    static constexpr Duration startGrace = std::chrono::minutes(5);

    struct Action {
        enum class Kind {
            // Clear the printer's failed state so that it reports idle.
            dismissTerminalState,
            // Delete the finished job's file on the printer (drivers that keep one).
            cleanUpFinishedJobFile,
            // Report `jobId` "completed" with `printSeconds` and `filamentUsed`.
            reportCompleted,
            // Give up the cloud print for `reason`: report `jobId` (when there is one) "canceled",
            // then report the printer idle.
            abandon,
            // The job `jobId` reached the printer after the cloud canceled it: stop it on the
            // printer, report it "canceled" and the printer idle.
            stopPrinterJob,
            // The job `jobId` gave way to a new cloud print before it was reported: report it
            // "canceled" (the printer is busy with the new job, not idle).
            reportSuperseded,
        };
        Kind kind;
        QString jobId;
        QString reason;
        std::optional<int> printSeconds;
        std::optional<int> filamentUsed;

        bool operator==(const Action&) const = default;
    };
    using Actions = std::vector<Action>;

    // The cloud print `jobId` is being handed to the printer. A different cloud job still
    // followed and not reported gives way to it.
    Actions sendStarted(const QString& jobId);
    // The printer accepted the job handed over; `nowMs` is a monotonic reading.
    Actions sendFinished(qint64 nowMs);
    // Handing the job over failed.
    Actions sendFailed();
    // The cloud canceled the job (the cloud client has reported the job it followed).
    Actions cancel();
    // A report from the printer, possibly rewritten; `nowMs` is a monotonic reading.
    Actions report(PrinterRuntimeState& state, qint64 nowMs);

    // The cloud job being sent, waiting to start or printing; none when no cloud job is followed.
    std::optional<QString> jobId() const;
    // The printer has reported printing since the job was handed over.
    bool started() const { return _started; }
    // Handed over and not seen printing yet: idle reports show as "Preparing".
    bool pending() const { return _pending && !_started; }
    // While pending: when the start grace ends (a monotonic reading). A printer that has not
    // reported printing by then and reports idle (again) gives the job up.
    std::optional<qint64> startGraceEndsAtMs() const;

private:
    void _abandon(const QString& reason, Actions& out);
    void _close(const std::optional<QString>& jobId);
    bool _closed(const QString& jobId) const;

    std::optional<QString> _sendingJobId;
    bool _canceledWhileSending = false;
    std::optional<QString> _jobId;
    // The job id the printer itself reports, for jobs followed without a cloud print of this run.
    std::optional<QString> _printerJobId;
    bool _pending = false;
    bool _started = false;
    std::optional<qint64> _sentAtMs;
    bool _wasActive = false;
    bool _completionReported = false;
    std::deque<QString> _closedJobs;
};
