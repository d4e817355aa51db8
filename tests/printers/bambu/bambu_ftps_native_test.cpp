/*
 * Checks the native FTPS upload against a scriptable fake printer. Each test starts the fake with
 * a list of scenario flags and runs an upload to the end. It then compares the commands and events
 * the fake recorded, the report lines the client passed to its log callback, and the exception
 * raised on a refusal. The fixture writes the local file before each test and, after each test,
 * fails any app log line that contains the access code. The last test goes through BambuFtpClient
 * instead, checking that a refusal on either route is final and opens only one connection.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "printers/bambu/bambu_ftps_native.h"
#include "printers/bambu/ftp_reply_exception.h"
#include "support/coro_test.h"
#include "support/fake_ftps_printer.h"
#include "support/pending_task.h"
#include "support/scoped_path.h"

namespace {

// Given to both the fake printer and the client; TearDown searches every log line for it.
const QString kCode = QStringLiteral("ac5ecr3t");
// 307207 bytes, not a multiple of 1024; the fake's stored event, the success report and the 426
// size check are all compared with this exact count.
constexpr qint64 kSize = 300 * 1024 + 7;

// The scriptable fake printer and a file to upload to it.
class BambuFtpsNativeTest : public testing::Test {
protected:
    // Clears the app log so TearDown judges only this test's lines, and turns off console echo;
    // the ASSERT aborts the test if the file can't be written, since there would be nothing to
    // upload.
    void SetUp() override {
        appLog().clear();
        appLog().setConsoleEnabled(false);
        localFile = work.filePath(QStringLiteral("job.3mf"));
        QFile f(localFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(kSize, 'x'));
    }

    // Restores the console echo turned off in SetUp, then fails on any log line holding the access
    // code, printing that line.
    void TearDown() override {
        appLog().setConsoleEnabled(true);
        for (const QString& line : appLog().entries())
            EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
    }

    // Assigning the unique_ptr destroys any fake started earlier, so a loop can start a fresh fake
    // with a new scenario for each case.
    FakeFtpsPrinter& startPrinter(QStringList scenario) {
        FakeFtpsPrinter::Options options;
        options.accessCode = kCode;
        options.scenario = std::move(scenario);
        printer = std::make_unique<FakeFtpsPrinter>(options);
        printer->start();
        return *printer;
    }

    BambuFtpsNative::Options nativeOptions() {
        BambuFtpsNative::Options options;
        options.host = printer->address();
        options.password = kCode;
        // Collects the client's report lines in order; tests compare them by exact text and by
        // count.
        options.log = [this](const QString& text) { reports << text; };
        return options;
    }

    // The upload's failure, as the exception it raised.
    template <typename E> std::optional<E> uploadFailure() {
        // Uploads on a fresh client and returns the exception if it has type E, after checking
        // that the client reached its done state even on failure; returns nullopt when the upload
        // succeeds, and any other exception type passes through to the test.
        BambuFtpsNative native(nativeOptions());
        try {
            runTask(native.upload(localFile, QStringLiteral("/job.3mf")));
        } catch (const E& e) {
            EXPECT_EQ(native.state(), BambuFtpsNative::State::done);
            return e;
        }
        return std::nullopt;
    }

    QTemporaryDir work;
    QString localFile;
    std::unique_ptr<FakeFtpsPrinter> printer;
    QStringList reports;
};

TEST_F(BambuFtpsNativeTest, MultiLineLoginAndForeignPasvAddressStillUpload) {
    // The PASV reply names another (loopback) address: the data still goes to the printer.
    startPrinter({QStringLiteral("--login"), QStringLiteral("multiline"), QStringLiteral("--pasv-address"),
                  QStringLiteral("127.0.0.1")});
    BambuFtpsNative native(nativeOptions());
    runTask(native.upload(localFile, QStringLiteral("/job.3mf")));
    ASSERT_TRUE(printer->waitForEvent(QStringLiteral("closed")));
    // The fake records PASS masked. DELE comes before PASV, and its 550 is only reported
    // (reports[0]), not raised, so the upload goes on.
    EXPECT_EQ(printer->commands(), (QStringList{"USER bblp", "PASS ****", "PBSZ 0", "PROT C", "TYPE I",
                                                "DELE /job.3mf", "PASV", "STOR /job.3mf", "QUIT"}));
    bool stored = false;
    // If several stored events exist, the last one decides.
    for (const Json& e : printer->events())
        if (e.value("event", "") == "stored")
            stored = e.value("bytes", 0) == kSize;
    EXPECT_TRUE(stored);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0], QStringLiteral("delete skipped: 550 Delete operation failed."));
    EXPECT_TRUE(reports[1].startsWith(QStringLiteral("upload ok /job.3mf %1B in ").arg(kSize)))
        << reports[1].toStdString();
    // A client that has finished one upload refuses a second one with RorediError.
    EXPECT_THROW(runTask(native.upload(localFile, QStringLiteral("/again.3mf"))), RorediError);
}

TEST_F(BambuFtpsNativeTest, A426AfterStorCountsOnlyWhenTheSizeMatches) {
    // A 426 after STOR, with the size on the printer equal to kSize, counts as success and is
    // reported.
    startPrinter({QStringLiteral("--stor"), QStringLiteral("426-match")});
    BambuFtpsNative native(nativeOptions());
    runTask(native.upload(localFile, QStringLiteral("/job.3mf")));
    EXPECT_TRUE(reports.contains(
        QStringLiteral("426 after STOR but size matches (%1 B) — treating as ok").arg(kSize)));

    // Replaces the fake; uploadFailure builds its client from the new fake's address.
    startPrinter({QStringLiteral("--stor"), QStringLiteral("426-mismatch")});
    const auto failure = uploadFailure<FtpReplyException>();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->command(), QStringLiteral("STOR /job.3mf"));
    EXPECT_EQ(failure->reply().code, 426);
    EXPECT_EQ(failure->message(), QStringLiteral("STOR /job.3mf → 426 Failure writing network stream."));
    ASSERT_TRUE(printer->waitForEvent(QStringLiteral("closed")));
    // mid(7) skips USER, PASS, PBSZ, PROT, TYPE, DELE and PASV. After the 426 the client asks
    // SIZE, gets a mismatching size, and still sends QUIT before raising.
    EXPECT_EQ(printer->commands().mid(7), (QStringList{"STOR /job.3mf", "SIZE /job.3mf", "QUIT"}));
}

TEST_F(BambuFtpsNativeTest, RefusalsNameTheCommandAndCloseTheConnection) {
    const struct {
        QStringList scenario;
        QString command;
        int code;
    } cases[] = {
        {{"--login", "530"}, QStringLiteral("PASS ****"), 530},
        {{"--stor", "553"}, QStringLiteral("STOR /job.3mf"), 553},
        {{"--stor", "552"}, QStringLiteral("STOR /job.3mf"), 552},
    };
    // For each refusal, whether at login or at STOR, the exception names the masked command and
    // the reply code, and the client still ends the session with QUIT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.toStdString());
        startPrinter(c.scenario);
        const auto failure = uploadFailure<FtpReplyException>();
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->command(), c.command);
        EXPECT_EQ(failure->reply().code, c.code);
        ASSERT_TRUE(printer->waitForEvent(QStringLiteral("closed")));
        EXPECT_EQ(printer->commands().last(), QStringLiteral("QUIT"));
    }
}

TEST_F(BambuFtpsNativeTest, ASilentPrinterTimesOut) {
    // The fake accepts the connection and never replies. Virtual time starts only after the
    // connect event and 200 ms of real events, so the client's wait has begun. At 44 s the upload
    // is still pending and by 46 s it has failed, so the reply timeout lies between the two.
    startPrinter({QStringLiteral("--silent")});
    ManualClock clock;
    ManualClock::Scope scope(clock);
    BambuFtpsNative native(nativeOptions());
    auto upload = startTask(native.upload(localFile, QStringLiteral("/job.3mf")));
    ASSERT_TRUE(printer->waitForEvent(QStringLiteral("connect")));
    processEvents(200);
    advanceWithEvents(clock, Duration(44000));
    EXPECT_FALSE(upload.done());
    advanceWithEvents(clock, Duration(2000));
    ASSERT_TRUE(waitUntil([&] { return upload.done(); }));
    EXPECT_EQ(upload.errorText(), QStringLiteral("no FTP reply"));
}

// ScopedPath limits the programs found on the path to the listed tools; together with the model,
// this picks the route named in each case. Each refusal yields one whole explanatory message,
// compared exactly with its hint, and no fallback.
TEST_F(BambuFtpsNativeTest, RefusalsFromThePythonOrNativeRouteAreFinal) {
    const struct {
        const char* name;
        QStringList scenario;
        QStringList tools;
        QString model;
        QString message;
    } cases[] = {
        {"python, A1: no native attempt",
         {"--login", "530"},
         {"python3", "curl"},
         "A1",
         "FTP upload failed: FTP permission error: 530 Login incorrect. — printer rejected the access code "
         "(it "
         "changes when Developer Mode or LAN Only Mode is toggled); use Update Access Code."},
        {"python, P1S: no curl attempt",
         {"--stor", "553"},
         {"python3", "curl"},
         "P1S",
         "FTP upload failed: FTP permission error: 553 Could not create file. | 553 = could not create file "
         "(SD "
         "card missing/full/wrong format). — printer rejected create/overwrite (insert/format SD card "
         "FAT32/exFAT, "
         "free space, or delete the existing file)."},
        {"native, A1: no curl attempt",
         {"--stor", "552"},
         {"curl"},
         "A1",
         "FTP upload failed: STOR /job.3mf → 552 Requested file action aborted. — SD card full."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startPrinter(c.scenario);
        ScopedPath path(c.tools);
        BambuFtpClient client(printer->address(), kCode, c.model);
        QString message;
        try {
            runTask(client.uploadFile(localFile, QStringLiteral("job.gcode.3mf")));
        } catch (const RorediError& e) {
            message = e.message();
        }
        EXPECT_EQ(message, c.message);
        // One connection: no other route tried.
        processEvents(100);
        int connections = 0;
        for (const Json& e : printer->events())
            connections += e.value("event", "") == "connect" ? 1 : 0;
        EXPECT_EQ(connections, 1);
    }
}

} // namespace
