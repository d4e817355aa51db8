/*
 * Tracks one cloud print through sending, waiting for the start, printing and finishing, turning
 * each event into a list of actions and remembering a bounded set of closed job ids. sendStarted
 * opens a send, which sendFinished or sendFailed ends. cancel may come at any time, and during a
 * send it only marks the job. report takes each printer status, abandons refused or never-started
 * jobs, shows idle as preparing during the start grace and emits completion once per job.
 */
#include "services/cloud_print_follow_up.h"

#include <algorithm>

namespace {

// Once a 17th id is closed, the oldest is dropped and _closed no longer recognises it.
constexpr std::size_t closedJobsKept = 16;

bool filled(const std::optional<QString>& text) {
    return text && !text->isEmpty();
}

} // namespace

using Kind = CloudPrintFollowUp::Action::Kind;

std::optional<QString> CloudPrintFollowUp::jobId() const {
    if (_sendingJobId)
        return _sendingJobId;
    // A job already closed (reported or abandoned) no longer counts as followed, even while _jobId
    // still holds its id.
    if (filled(_jobId) && !_closed(*_jobId))
        return _jobId;
    return std::nullopt;
}

std::optional<qint64> CloudPrintFollowUp::startGraceEndsAtMs() const {
    if (!pending() || !_sentAtMs)
        return std::nullopt;
    return *_sentAtMs + startGrace.count();
}

CloudPrintFollowUp::Actions CloudPrintFollowUp::sendStarted(const QString& jobId) {
    Actions out;
    if (filled(_jobId) && *_jobId != jobId && !_closed(*_jobId)) {
        // Never reported and no longer on the printer's plan: the cloud must not wait for it.
        out.push_back(
            {Kind::reportSuperseded, *_jobId, QStringLiteral("superseded"), std::nullopt, std::nullopt});
        _close(_jobId);
        _jobId.reset();
        _pending = false;
        _sentAtMs.reset();
    }
    // Whatever the printer still shows of an earlier job (finished, on the plate) is no start of
    // this one, and the earlier job's start grace is no longer running.
    _pending = false;
    _sentAtMs.reset();
    // The cancel flag and _started are reset so that a cancel or a printing report seen for an
    // earlier job has no effect on this one.
    _sendingJobId = jobId;
    _canceledWhileSending = false;
    _started = false;
    return out;
}

CloudPrintFollowUp::Actions CloudPrintFollowUp::sendFinished(qint64 nowMs) {
    const QString id = _sendingJobId.value_or(QString());
    _sendingJobId.reset();
    // The cancel has already closed _jobId. The job that just reached the printer is closed here
    // and returned as a stop, so the printer drops it instead of printing it.
    if (_canceledWhileSending) {
        _canceledWhileSending = false;
        _close(id);
        return {{Kind::stopPrinterJob, id, QStringLiteral("cancel"), std::nullopt, std::nullopt}};
    }
    // From here the job is pending: report shows idle as preparing until printing is seen or the
    // grace, counted from nowMs, runs out.
    _jobId = id;
    _pending = true;
    _started = false;
    _sentAtMs = nowMs;
    return {};
}

CloudPrintFollowUp::Actions CloudPrintFollowUp::sendFailed() {
    // The sending id moves to _jobId so that _abandon reports that id as canceled.
    _jobId = _sendingJobId;
    _sendingJobId.reset();
    if (_canceledWhileSending) {
        // The cloud's cancel already ended the job.
        _canceledWhileSending = false;
        _close(_jobId);
        _jobId.reset();
        return {};
    }
    Actions out;
    _abandon(QStringLiteral("send-failed"), out);
    return out;
}

CloudPrintFollowUp::Actions CloudPrintFollowUp::cancel() {
    // During a send, only the flag is set. The sending id is closed by sendFinished or sendFailed
    // when the send ends.
    if (_sendingJobId)
        _canceledWhileSending = true;
    // Both the cloud id and the id the printer reported are closed, so later reports of either
    // produce no completion.
    _close(_jobId);
    _close(_printerJobId);
    _jobId.reset();
    _printerJobId.reset();
    _pending = false;
    _sentAtMs.reset();
    return {};
}

void CloudPrintFollowUp::_abandon(const QString& reason, Actions& out) {
    const QString id = _jobId.value_or(QString());
    _close(_jobId);
    _jobId.reset();
    _pending = false;
    _sentAtMs.reset();
    out.push_back({Kind::abandon, id, reason, std::nullopt, std::nullopt});
}

void CloudPrintFollowUp::_close(const std::optional<QString>& jobId) {
    // Empty ids and ids already closed are ignored, so each id appears in the deque at most once.
    if (!filled(jobId) || _closed(*jobId))
        return;
    _closedJobs.push_back(*jobId);
    if (_closedJobs.size() > closedJobsKept)
        _closedJobs.pop_front();
}

bool CloudPrintFollowUp::_closed(const QString& jobId) const {
    return std::find(_closedJobs.begin(), _closedJobs.end(), jobId) != _closedJobs.end();
}

CloudPrintFollowUp::Actions CloudPrintFollowUp::report(PrinterRuntimeState& state, qint64 nowMs) {
    Actions out;
    int s = state.ostrelStatusCode;
    // The printer's own job id is adopted unless it is closed, so a job not sent in this run can
    // still be followed to completion.
    if (filled(state.jobId) && !_closed(*state.jobId))
        _printerJobId = state.jobId;
    if (s == OstrelStatus::printing)
        _started = true;

    if (s == OstrelStatus::error && _pending && !_started) {
        // The printer refused the job before printing it.
        out.push_back({Kind::dismissTerminalState, QString(), QString(), std::nullopt, std::nullopt});
        _abandon(QStringLiteral("rejected-start"), out);
        // The refused report is rewritten as idle with no job, so the session and the checks below
        // see the printer free.
        s = OstrelStatus::idle;
        state.ostrelStatusCode = s;
        state.jobId.reset();
    }

    const bool waiting = s == OstrelStatus::idle || s == OstrelStatus::clearBuildPlate;
    // Example: a job sent at 1000 counts as over its grace for any report at 1000 plus
    // startGrace.count() or later.
    const bool graceOver = _sentAtMs && nowMs - *_sentAtMs >= startGrace.count();
    // A job is given up for never starting only when the printer is reachable over the LAN.
    // Without that link, the job stays pending.
    if (_pending && !_started && state.lanConnected && waiting && graceOver)
        _abandon(QStringLiteral("never-started"), out);
    // Within the grace, an idle or clear-plate report is shown as preparing, so the cloud does not
    // see the printer free while the job is on its way.
    if (_pending && !_started && waiting && !graceOver) {
        s = OstrelStatus::preparing;
        state.ostrelStatusCode = s;
        state.progressDetail = QStringLiteral("Preparing");
    }

    const bool active = OstrelStatus::isActive(s);
    // The cloud id takes precedence over the printer's id. If the chosen id is closed, there is no
    // job to report.
    std::optional<QString> job = filled(_jobId) ? _jobId : _printerJobId;
    if (job && _closed(*job))
        job.reset();
    // Any active report re-arms completion reporting for the next time the printer leaves the
    // active states.
    if (active)
        _completionReported = false;

    const auto completed = [&] {
        _completionReported = true;
        out.push_back({Kind::reportCompleted, *job, QString(), state.printSeconds, state.filamentUsed});
        _close(job);
    };
    // A plate to clear after printing means the job finished: its file is cleaned up and
    // completion is reported, once.
    if (s == OstrelStatus::clearBuildPlate && _started && job && !_completionReported) {
        out.push_back({Kind::cleanUpFinishedJobFile, QString(), QString(), std::nullopt, std::nullopt});
        completed();
    }
    const bool idleAfterStart = s == OstrelStatus::idle && _started;
    // Idle after printing ends the job. The file is cleaned up only while the LAN link is up, and
    // completion is re-armed before the transition check below.
    if (idleAfterStart) {
        if (state.lanConnected)
            out.push_back({Kind::cleanUpFinishedJobFile, QString(), QString(), std::nullopt, std::nullopt});
        _completionReported = false;
        _pending = false;
    }
    // Completion is also reported when the printer goes from active to complete or idle, but only
    // for a job seen printing and not yet reported.
    if (_wasActive && !active && (s == OstrelStatus::complete || s == OstrelStatus::idle) && _started &&
        job && !_completionReported)
        completed();
    // The ids and the start flag are reset only after the completion check, which needs them.
    if (idleAfterStart) {
        // The job is over: the next one starts from scratch.
        _jobId.reset();
        _printerJobId.reset();
        _started = false;
    }
    _wasActive = active;
    return out;
}
