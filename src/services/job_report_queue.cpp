/*
 * Serialises job reports to and from JSON and keeps them in a first-in, first-out list mirrored to
 * a file. Every change to the list calls _save(), which rewrites the whole list or removes the
 * file once the list is empty. The _taken set records every job id that was ever queued, taken or
 * noted, and refuses duplicates. It only grows, and it is not written to the file, so after a
 * restart it holds only the ids read back from the file.
 */
#include "services/job_report_queue.h"

#include <QFile>
#include <QSaveFile>

Json JobReport::toJson() const {
    Json j = Json::object();
    j["state"] = toStd(state);
    j["jobId"] = toStd(jobId);
    if (printSeconds)
        j["printSeconds"] = *printSeconds;
    if (filamentUsed)
        j["filamentUsed"] = *filamentUsed;
    return j;
}

std::optional<JobReport> JobReport::fromJson(const Json& value) {
    const auto state = jsonString(value, "state");
    const auto jobId = jsonString(value, "jobId");
    // A report needs a non-empty state and job id. The two counters are kept only when they are
    // integers, so a fractional or text value is ignored instead of rejecting the whole report.
    if (!state || !jobId || state->isEmpty() || jobId->isEmpty())
        return std::nullopt;
    JobReport report{*state, *jobId, std::nullopt, std::nullopt};
    if (value.contains("printSeconds") && value["printSeconds"].is_number_integer())
        report.printSeconds = value["printSeconds"].get<int>();
    if (value.contains("filamentUsed") && value["filamentUsed"].is_number_integer())
        report.filamentUsed = value["filamentUsed"].get<int>();
    return report;
}

JobReportQueue::JobReportQueue(QString filePath) : _filePath(std::move(filePath)) {
    if (_filePath.isEmpty())
        return;
    QFile file(_filePath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const Json list = parseJsonOrDiscarded(file.readAll());
    if (!list.is_array())
        return;
    for (const Json& item : list) {
        const auto report = JobReport::fromJson(item);
        // When the file holds the same job id twice, only the first occurrence is kept.
        if (report && !_taken.contains(report->jobId)) {
            _reports.append(*report);
            _taken.insert(report->jobId);
        }
    }
}

bool JobReportQueue::add(const JobReport& report) {
    if (report.jobId.isEmpty() || _taken.contains(report.jobId))
        return false;
    _taken.insert(report.jobId);
    _reports.append(report);
    _save();
    return true;
}

std::optional<JobReport> JobReportQueue::take() {
    if (_reports.isEmpty())
        return std::nullopt;
    // The id stays in _taken, so the same job cannot be added again after it is taken.
    const JobReport report = _reports.takeFirst();
    _save();
    return report;
}

void JobReportQueue::giveBack(const JobReport& report) {
    // No duplicate check is made here; putting the report at the front makes it the next one
    // take() returns.
    _reports.prepend(report);
    _taken.insert(report.jobId);
    _save();
}

void JobReportQueue::noteTaken(const QString& jobId) {
    if (!jobId.isEmpty())
        _taken.insert(jobId);
}

void JobReportQueue::_save() {
    if (_filePath.isEmpty())
        return;
    // The problem is cleared at the start of each save, so saveProblem() reflects only the latest
    // attempt.
    _saveProblem.reset();
    if (_reports.isEmpty()) {
        if (QFile::exists(_filePath) && !QFile::remove(_filePath))
            _saveProblem = QStringLiteral("could not remove ") + _filePath;
        return;
    }
    Json list = Json::array();
    for (const JobReport& report : _reports)
        list.push_back(report.toJson());
    QSaveFile file(_filePath);
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the previous file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(dumpJson(list)) < 0 || !file.commit())
        _saveProblem = file.errorString();
}
