/*
 * Checks JobReportQueue's file: reports kept in order across reopening, and one report per job id
 * even when the state differs. Also covers taking a report before it is sent, giving it back to
 * the front, deleting the file once empty, and reading a malformed file.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "services/job_report_queue.h"

namespace {

JobReport completed(const char* job) {
    return {QStringLiteral("completed"), QString::fromUtf8(job), 600, 1234};
}
JobReport canceled(const char* job) {
    return {QStringLiteral("canceled"), QString::fromUtf8(job), std::nullopt, std::nullopt};
}

} // namespace

TEST(JobReportQueue, KeepsReportsInOrderAcrossARestartAndReportsEachJobOnce) {
    QTemporaryDir dir;
    const QString path = dir.path() + QLatin1Char('/') + JobReportQueue::fileName();
    {
        JobReportQueue queue(path);
        EXPECT_TRUE(queue.add(completed("J1")));
        EXPECT_TRUE(queue.add(canceled("J2")));
        // Duplicates are judged by job id alone: J1 is refused here though its state differs.
        EXPECT_FALSE(queue.add(canceled("J1"))) << "J1 is already reported";
        EXPECT_FALSE(queue.add(completed("J2")));
        queue.noteTaken(QStringLiteral("J3")); // reported by the cloud client itself
        EXPECT_FALSE(queue.add(canceled("J3")));
        EXPECT_FALSE(queue.saveProblem().has_value());
    }
    JobReportQueue restarted(path);
    EXPECT_EQ(restarted.reports(), (QList<JobReport>{completed("J1"), canceled("J2")}));
    EXPECT_FALSE(restarted.add(completed("J1"))) << "a kept report is not queued twice after a restart";

    // Taken out before it is sent: a crash right after sending never sends it again.
    const auto first = restarted.take();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, completed("J1"));
    // A fresh queue on the same path already lacks J1, so take() has saved before it returns.
    EXPECT_EQ(JobReportQueue(path).reports(), QList<JobReport>{canceled("J2")});
    // The socket did not take it: back at the front, in the file too.
    restarted.giveBack(*first);
    EXPECT_EQ(JobReportQueue(path).reports(), (QList<JobReport>{completed("J1"), canceled("J2")}));
    EXPECT_FALSE(restarted.add(completed("J1")));

    restarted.take();
    restarted.take();
    EXPECT_TRUE(restarted.empty());
    EXPECT_FALSE(QFile::exists(path)) << "nothing left to keep";
    // Emptying the queue and deleting its file does not forget J2; its job id still blocks a new
    // report in this instance.
    EXPECT_FALSE(restarted.add(completed("J2")));
}

TEST(JobReportQueue, AnUnreadableFileKeepsNothing) {
    QTemporaryDir dir;
    const QString path = dir.path() + QLatin1Char('/') + JobReportQueue::fileName();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // No closing bracket: the file cannot be parsed, so nothing is kept, not even the valid third
    // entry.
    file.write("[{\"state\":\"completed\"}, 42, {\"state\":\"canceled\",\"jobId\":\"J1\"}");
    file.close();
    EXPECT_TRUE(JobReportQueue(path).empty());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Now valid JSON: the entry without a jobId and the bare number are dropped, leaving only J1.
    file.write("[{\"state\":\"completed\"}, 42, {\"state\":\"canceled\",\"jobId\":\"J1\"}]");
    file.close();
    EXPECT_EQ(JobReportQueue(path).reports(), QList<JobReport>{canceled("J1")}) << "bad entries are skipped";
}
