#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include "core/json.h"

// One `job` report for Ostrel Cloud.
struct JobReport {
    QString state; // "completed" or "canceled"
    QString jobId;
    std::optional<int> printSeconds;
    std::optional<int> filamentUsed;

    Json toJson() const;
    static std::optional<JobReport> fromJson(const Json& value);
    bool operator==(const JobReport&) const = default;
};

// The job reports of one printer that the cloud has not taken yet, oldest first, mirrored in a
// small file in the printer's folder (written atomically) so that a restart keeps them. A job is
// reported at most once: a report for a job already queued or taken is refused, and a report
// counts as taken from the moment it leaves the queue.
class JobReportQueue {
public:
    // Reads the reports kept in `filePath`; a missing or unreadable file keeps none. An empty path
    // keeps the queue in memory only.
    explicit JobReportQueue(QString filePath = QString());

    // Queues `report` and saves; false (nothing queued) when its job was queued or taken before.
    bool add(const JobReport& report);
    bool empty() const { return _reports.isEmpty(); }
    const QList<JobReport>& reports() const { return _reports; }
    // Takes the oldest report out and saves: it counts as taken from now on.
    std::optional<JobReport> take();
    // Puts a report the socket did not take back at the front and saves.
    void giveBack(const JobReport& report);
    // A report for `jobId` went out another way (the cloud client's own).
    void noteTaken(const QString& jobId);
    bool taken(const QString& jobId) const { return _taken.contains(jobId); }

    // The text of the last failed save, if the last save failed.
    const std::optional<QString>& saveProblem() const { return _saveProblem; }

    static QString fileName() { return QStringLiteral("job_reports.json"); }

private:
    void _save();

    QString _filePath;
    QList<JobReport> _reports;
    QSet<QString> _taken;
    std::optional<QString> _saveProblem;
};
