/*
 * Tests for the Elegoo printer transfers: chunked SDCP and CC2 uploads, MJPEG camera capture and
 * the SDCP connection check. Each test registers a fake printer with the fixture's peer and runs
 * the real transfer or camera against it. It then checks what the peer recorded ("chunk" and
 * "upload" records, connection counts), any error text and the fixture's log lines. Failure cases
 * change a printer's behaviour through peer.set and start the upload as a task, because a failed
 * task has to be checked by its error text rather than by finish.
 */
#include <QFile>

#include "printers/elegoo/elegoo_camera.h"
#include "printers/elegoo/elegoo_cc2_http_transfer.h"
#include "printers/elegoo/elegoo_connection_test.h"
#include "printers/elegoo/elegoo_fixture.h"
#include "printers/elegoo/elegoo_http_transfer.h"
#include "support/mosquitto_broker.h"

namespace {

struct ElegooTransferTest : ElegooFixture {
    // Fills the file with a repeating 64 KiB pattern so that the MD5 checks compare real content.
    // The last write is cut to the bytes left, so 2500000 gives 38 full blocks and a 9632-byte
    // tail, and size 0 writes nothing and leaves an empty file.
    QString writeFile(const QString& name, qint64 size) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(65536, 0);
        for (int i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        for (qint64 done = 0; done < size; done += block.size())
            file.write(block.left(static_cast<int>(std::min<qint64>(block.size(), size - done))));
        return path;
    }

    // Gives the frame's byte count, or -1 when captureFrame yields no frame, so a test can tell a
    // missing stream from an empty frame.
    static QCoro::Task<int> capture(ElegooCamera* camera) {
        const auto frame = co_await camera->captureFrame();
        co_return frame ? static_cast<int>(frame->size()) : -1;
    }
};

} // namespace

// 2500000 bytes split at 1048576 give three chunks at offsets 0, 1048576 and 2097152, the last
// holding 402848 bytes. All of them share one 32-character Uuid and the whole-file MD5, and the
// upload is recorded once.
TEST_F(ElegooTransferTest, SdcpUploadSendsOneMegabyteChunksOfOneUpload) {
    const QString host = peer.addPrinter(Json{{"id", "up"}, {"kind", "sdcp"}});
    const QString path = writeFile(QStringLiteral("big.gcode"), 2500000);
    ElegooHttpTransfer transfer(host, 3030, [] { return QStringLiteral("SER1"); });
    finish(transfer.upload(path, QStringLiteral("big.gcode")));
    const QList<Json> chunks = peer.recordsOf(QStringLiteral("chunk"));
    ASSERT_EQ(chunks.size(), 3);
    QStringList offsets;
    for (const Json& c : chunks) {
        offsets << toQ(c["fields"].value("Offset", ""));
        EXPECT_EQ(c["fields"]["Uuid"], chunks[0]["fields"]["Uuid"]);
        EXPECT_EQ(c["fields"]["TotalSize"], "2500000");
        EXPECT_EQ(c["fields"]["Check"], "1");
        EXPECT_EQ(c["name"], "big.gcode");
        EXPECT_EQ(c["accept"], "application/json");
        EXPECT_EQ(toQ(c["fields"].value("Uuid", "")).size(), 32);
    }
    EXPECT_EQ(offsets, QStringList({"0", "1048576", "2097152"}));
    EXPECT_EQ(chunks[2]["size"], 2500000 - 2097152);
    const QList<Json> uploads = peer.recordsOf(QStringLiteral("upload"));
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0]["size"], 2500000);
    // The MD5 sent with the first chunk must equal the one the peer computed over the reassembled
    // file.
    EXPECT_EQ(chunks[0]["fields"]["S-File-MD5"], uploads[0]["md5"]);
    EXPECT_EQ(logLines(QStringLiteral("Elegoo upload SER1 big.gcode complete")).size(), 1);
}

TEST_F(ElegooTransferTest, SdcpUploadFailures) {
    // Each case below overrides this printer's settings, so a case must set the key the other case
    // used back to null.
    const QString host = peer.addPrinter(Json{{"id", "bad"}, {"kind", "sdcp"}, {"rejectChunkAt", 1048576}});
    const QString path = writeFile(QStringLiteral("two.gcode"), 1500000);
    ElegooHttpTransfer transfer(host, 3030, [] { return QStringLiteral("SER1"); });
    struct Case {
        Json printer;
        QString error;
    } cases[] = {
        {Json{{"rejectChunkAt", 1048576}, {"failChunkAt", nullptr}},
         QStringLiteral(
             "Elegoo upload chunk at 1048576 rejected (code=111111): offset does not match printer state")},
        {Json{{"rejectChunkAt", nullptr}, {"failChunkAt", 0}},
         QStringLiteral("Elegoo upload chunk at 0 failed: HTTP 500")},
    };
    for (const Case& c : cases) {
        peer.set(QStringLiteral("bad"), c.printer);
        peer.clearRecords();
        // Started as a task instead of through finish so that the test can read the error text the
        // failed upload leaves.
        auto task = startTask(transfer.upload(path, QStringLiteral("two.gcode")));
        ASSERT_TRUE(until([&] { return task.done(); }, Duration(10)));
        EXPECT_EQ(task.errorText(), c.error);
    }
    // Neither failure may leave a completed upload on the printer.
    EXPECT_TRUE(peer.recordsOf(QStringLiteral("upload")).isEmpty());
    const QString empty = writeFile(QStringLiteral("empty.gcode"), 0);
    auto none = startTask(transfer.upload(empty, QStringLiteral("empty.gcode")));
    ASSERT_TRUE(until([&] { return none.done(); }));
    EXPECT_EQ(none.errorText(), QStringLiteral("Refusing to upload empty file empty.gcode"));
    // A long raw rejection body is cut to 200 characters followed by an ellipsis. A JSON message
    // code of -3 has its own wording, and any other code is shown as "printer error N".
    EXPECT_EQ(ElegooHttpTransfer::describeRejection(QByteArray(300, 'x')),
              QString(200, QLatin1Char('x')) + QStringLiteral("…"));
    EXPECT_EQ(ElegooHttpTransfer::describeRejection(R"({"messages": [{"message": -3}]})"),
              QStringLiteral("printer could not open the file"));
    EXPECT_EQ(ElegooHttpTransfer::describeRejection(R"({"messages": [{"message": 12}]})"),
              QStringLiteral("printer error 12"));
}

// A printer that accepts the file but never serves it makes the upload wait 20 s on the manual
// clock. The upload then counts as done and logs that the print starts anyway, instead of failing.
TEST_F(ElegooTransferTest, AFileThePrinterNeverServesStillCountsAsUploadedAfterTwentySeconds) {
    const QString host = peer.addPrinter(Json{{"id", "ns"}, {"kind", "sdcp"}, {"servable", false}});
    const QString path = writeFile(QStringLiteral("small.gcode"), 1000);
    ElegooHttpTransfer transfer(host, 3030, [] { return QStringLiteral("SER1"); });
    const qint64 start = manual.monotonicMs();
    finish(transfer.upload(path, QStringLiteral("small.gcode")), Duration(200));
    EXPECT_GE(manual.monotonicMs() - start, 20000);
    EXPECT_EQ(logLines(QStringLiteral("Elegoo upload SER1 small.gcode accepted but not servable after 20s — "
                                      "starting the print anyway"))
                  .size(),
              1);
}

// CC2 chunks carry Content-Range in place of form offsets. For 2500000 bytes the last range is
// bytes 2097152-2499999/2500000, because the end of each range is inclusive.
TEST_F(ElegooTransferTest, Cc2UploadPutsChunksWithTheirRanges) {
    const QString host =
        peer.addPrinter(Json{{"id", "c2"}, {"kind", "cc2"}, {"accessCode", toStd(kElegooCode)}});
    const QString path = writeFile(QStringLiteral("big.gcode"), 2500000);
    ElegooCc2HttpTransfer transfer(host, kElegooCode, [] { return QStringLiteral("SER2"); });
    finish(transfer.upload(path, QStringLiteral("big.gcode")));
    QStringList ranges;
    for (const Json& c : peer.recordsOf(QStringLiteral("chunk"))) {
        ranges << toQ(c.value("range", ""));
        EXPECT_EQ(c["contentType"], "application/octet-stream");
    }
    EXPECT_EQ(ranges, QStringList({"bytes 0-1048575/2500000", "bytes 1048576-2097151/2500000",
                                   "bytes 2097152-2499999/2500000"}));
    ASSERT_EQ(peer.recordsOf(QStringLiteral("upload")).size(), 1);

    // A wrong token and a checksum the printer disputes.
    ElegooCc2HttpTransfer wrong(host, QStringLiteral("nope"), [] { return QStringLiteral("SER2"); });
    auto refused = startTask(wrong.upload(path, QStringLiteral("big.gcode")));
    ASSERT_TRUE(until([&] { return refused.done(); }, Duration(10)));
    EXPECT_EQ(refused.errorText(),
              QStringLiteral(
                  "Elegoo CC2 upload chunk at 0 failed: the printer rejected the access code (error 1000)"));
    // Makes every chunk answer with error 9004, which the transfer reports as a checksum mismatch
    // on the first chunk.
    peer.set(QStringLiteral("c2"), Json{{"chunkError", 9004}});
    auto disputed = startTask(transfer.upload(path, QStringLiteral("big.gcode")));
    ASSERT_TRUE(until([&] { return disputed.done(); }, Duration(10)));
    EXPECT_EQ(disputed.errorText(),
              QStringLiteral("Elegoo CC2 upload chunk at 0 failed: file checksum mismatch (error 9004)"));

    // With length 10 at offset 20 of a 100-byte file the range is bytes 20-29/100. The file name
    // is percent-encoded, so a space becomes %20 and "+" becomes %2B.
    const auto headers = ElegooCc2HttpTransfer::chunkHeaders(QStringLiteral("tok"), QStringLiteral("abc"), 10,
                                                             20, QStringLiteral("a b+c.gcode"), 100);
    QStringList shown;
    for (const auto& [name, value] : headers)
        shown << QString::fromLatin1(name + ": " + value);
    EXPECT_EQ(shown, QStringList({"Content-Type: application/octet-stream", "Content-Range: bytes 20-29/100",
                                  "X-File-Name: a%20b%2Bc.gcode", "X-File-MD5: abc", "X-Token: tok",
                                  "Accept: application/json"}));
    // Status 200 counts as success only when the body holds error_code 0. Known error codes and
    // the statuses 401, 403 and 429 get their own wording, and any other status is shown as plain
    // "HTTP n".
    struct Case {
        int status;
        QByteArray body;
        std::optional<QString> text;
    } cases[] = {
        {200, R"({"error_code": 0})", std::nullopt},
        {200, "oops", QStringLiteral("no error_code in response: oops")},
        {200, R"({"error_code": 9000})", QStringLiteral("offset mismatch (error 9000)")},
        {200, R"({"error_code": 77})", QStringLiteral("printer error 77")},
        {401, "", QStringLiteral("the printer rejected the access code (HTTP 401)")},
        {403, "", QStringLiteral("the printer refused access (HTTP 403)")},
        {429, "", QStringLiteral("the printer is busy (HTTP 429)")},
        {502, "", QStringLiteral("HTTP 502")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ElegooCc2HttpTransfer::describeChunkFailure(c.status, c.body), c.text) << c.status;
}

// The fake stream sends 22-byte frames every 0.05 s. The first capture must close its connection
// before the shared live stream is checked.
TEST_F(ElegooTransferTest, CameraFramesAndOneSharedStreamConnection) {
    const QString host = peer.addPrinter(Json{{"id", "cam"}, {"kind", "sdcp"}, {"frameInterval", 0.05}});
    ElegooCamera camera(host, 3031, QStringLiteral("/video"), [] { return QStringLiteral("SER1"); });
    EXPECT_EQ(finish(capture(&camera)), 22);
    ASSERT_TRUE(until(
        [&] { return peer.connections(QStringLiteral("cam"), QStringLiteral("camera"))["open"] == 0; }));

    // Two viewers and a capture share one connection to the printer.
    auto stream = camera.liveFrames();
    int first = 0, second = 0;
    auto a = stream->subscribe([&](const QByteArray&) { ++first; });
    auto b = camera.liveFrames()->subscribe([&](const QByteArray&) { ++second; });
    ASSERT_TRUE(until([&] { return first >= 3 && second >= 3; }));
    EXPECT_EQ(finish(capture(&camera)), 22);
    EXPECT_EQ(peer.connections(QStringLiteral("cam"), QStringLiteral("camera"))["max"], 1);
    EXPECT_EQ(peer.connections(QStringLiteral("cam"), QStringLiteral("camera"))["total"], 2);
    // Cancelling the last subscriber has to close the printer connection.
    a.cancel();
    b.cancel();
    ASSERT_TRUE(until(
        [&] { return peer.connections(QStringLiteral("cam"), QStringLiteral("camera"))["open"] == 0; }));
    EXPECT_FALSE(camera.liveConnectionOpen());

    // A printer without a camera stream: logged, no frame.
    ElegooCamera missing(host, 3031, QStringLiteral("/nothing"), [] { return QStringLiteral("SER1"); });
    EXPECT_EQ(finish(capture(&missing)), -1);
    EXPECT_EQ(
        logLines(QStringLiteral("Elegoo camera SER1 capture failed: MJPEG stream returned HTTP 404")).size(),
        1);
}

TEST_F(ElegooTransferTest, SdcpConnectionTest) {
    const QString host = peer.addPrinter(Json{{"id", "t"}, {"kind", "sdcp"}});
    // std::nullopt means the check passed. It sends exactly one command and then closes its
    // websocket.
    EXPECT_EQ(finish(ElegooConnectionTest::verifyFailureReason(host)), std::nullopt);
    EXPECT_EQ(peer.recordsOf(QStringLiteral("cmd"), QStringLiteral("t")).size(), 1);
    ASSERT_TRUE(
        until([&] { return peer.connections(QStringLiteral("t"), QStringLiteral("ws"))["open"] == 0; }));
    // A silent printer accepts the websocket but never answers, so the check ends only at its
    // timeout.
    peer.set(QStringLiteral("t"), Json{{"silent", true}});
    EXPECT_EQ(finish(ElegooConnectionTest::verifyFailureReason(host), Duration(100)), // waits its time out
              QStringLiteral(
                  "The printer accepted the connection but did not report its attributes. It may be busy "
                  "or running unexpected firmware."));
    // An address with nothing listening makes the connection itself fail. Only the start of the
    // message is fixed, since the socket error text after it varies.
    const QString nobody = MosquittoBroker::freeLoopbackAddress(3030);
    const auto refused = finish(ElegooConnectionTest::verifyFailureReason(nobody));
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->startsWith(
        QStringLiteral("Could not open the printer control connection (ws://%1:3030/websocket): ")
            .arg(nobody)))
        << refused->toStdString();
}
