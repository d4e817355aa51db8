/*
 * Checks that FTP work for one printer address runs one piece at a time across separate
 * BambuFtpClient objects. A FakeFtpsPrinter delays each upload's final reply by 0.4 s and records
 * events per connection number: connect, command, stored and closed. An empty ScopedPath together
 * with an A1 model forces the native route. The tests start tasks concurrently, then read the
 * event order. They also check that work queued by a client destroyed before its turn ends without
 * connecting, and that the address's queue then disappears.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/app_logger.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "printers/bambu/bambu_ftp_host_queue.h"
#include "support/coro_test.h"
#include "support/fake_ftps_printer.h"
#include "support/pending_task.h"
#include "support/scoped_path.h"

namespace {

const QString kCode = QStringLiteral("ac5ecr3t");

// A fake printer that takes 0.4 s to confirm each upload, reached through the native route (an
// A1 model, neither python3 nor curl on PATH).
class BambuFtpQueueTest : public testing::Test {
protected:
    void SetUp() override {
        appLog().clear();
        appLog().setConsoleEnabled(false);
        localFile = work.filePath(QStringLiteral("job.3mf"));
        QFile f(localFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("print data");
        FakeFtpsPrinter::Options options;
        options.accessCode = kCode;
        // The gap between storing the data and the final reply is what would expose a second
        // connection overlapping the upload.
        options.scenario = {QStringLiteral("--stor-delay"), QStringLiteral("0.4")};
        printer = std::make_unique<FakeFtpsPrinter>(options);
        printer->start();
        // The empty PATH has no python3 or curl, so the A1 clients use the native route.
        path = std::make_unique<ScopedPath>();
    }
    void TearDown() override { appLog().setConsoleEnabled(true); }

    // Each client operation opens one connection, so this counts operations that actually reached
    // the printer.
    int connections() {
        int n = 0;
        for (const Json& e : printer->events())
            n += e.value("event", "") == "connect" ? 1 : 0;
        return n;
    }

    QTemporaryDir work;
    QString localFile;
    std::unique_ptr<FakeFtpsPrinter> printer;
    std::unique_ptr<ScopedPath> path;
};

TEST_F(BambuFtpQueueTest, WorkForOneAddressRunsInOrderAcrossClients) {
    BambuFtpClient uploader(printer->address(), kCode, QStringLiteral("A1"));
    BambuFtpClient cleaner(printer->address(), kCode, QStringLiteral("A1"));
    int asked = 0;
    auto upload = startTask(uploader.uploadFile(localFile, QStringLiteral("job.3mf")));
    auto removal = startTask(cleaner.deleteFile(QStringLiteral("job.3mf"), [&] { return ++asked, true; }));
    // The delete waits in the queue behind the upload, so its callback has not been asked yet.
    EXPECT_EQ(asked, 0);
    ASSERT_TRUE(waitUntil([&] { return upload.done() && removal.done(); }, 15000));
    EXPECT_FALSE(upload.failed()) << upload.errorText().toStdString();
    EXPECT_EQ(asked, 1);
    // Waits for two closed events, one for each connection.
    ASSERT_TRUE(printer->waitForEvent(QStringLiteral("closed"), 2));
    // The deletion connects only after the upload's data was stored (its final reply comes 0.4 s
    // later); without the queue it would connect at once.
    QStringList order;
    QStringList second;
    for (const Json& e : printer->events()) {
        const std::string name = e.value("event", "");
        const int conn = e.value("conn", 0);
        if (name == "connect" || name == "stored")
            order << QStringLiteral("%1 %2").arg(QString::fromStdString(name)).arg(conn);
        if (name == "command" && conn == 2)
            second << QString::fromStdString(e.value("line", ""));
    }
    EXPECT_EQ(order, (QStringList{"connect 1", "stored 1", "connect 2"}));
    // The second connection carries only the delete: the password is masked in the record, and the
    // remote name gets a leading slash.
    EXPECT_EQ(second, (QStringList{"USER bblp", "PASS ****", "DELE /job.3mf", "QUIT"}));
    EXPECT_TRUE(appLog().entries().filter(QStringLiteral("SD cleanup: deleted /job.3mf from ")).size() == 1);
}

TEST_F(BambuFtpQueueTest, QueuedWorkOfADestroyedClientEndsWithoutRunning) {
    BambuFtpClient uploader(printer->address(), kCode, QStringLiteral("A1"));
    auto cleaner = std::make_unique<BambuFtpClient>(printer->address(), kCode, QStringLiteral("A1"));
    bool asked = false;
    auto upload = startTask(uploader.uploadFile(localFile, QStringLiteral("job.3mf")));
    auto removal = startTask(cleaner->deleteFile(QStringLiteral("job.3mf"), [&] { return asked = true; }));
    auto timelapse = startTask(cleaner->downloadTimelapse(work.path()));
    // The cleaner is destroyed while both of its tasks are still queued behind the upload.
    cleaner.reset();
    ASSERT_TRUE(waitUntil([&] { return upload.done() && removal.done() && timelapse.done(); }, 15000));
    EXPECT_FALSE(upload.failed()) << upload.errorText().toStdString();
    EXPECT_FALSE(asked);
    EXPECT_EQ(timelapse.value(), std::nullopt);
    // Extra event processing gives any connection that started by mistake time to appear before
    // counting.
    processEvents(200);
    EXPECT_EQ(connections(), 1);
    // The address's queue is gone once nothing waits on it.
    EXPECT_EQ(BambuFtpHostQueue::activeHosts(), 0);
}

} // namespace
