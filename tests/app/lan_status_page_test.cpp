/*
 * Runs the headless program against a fake printer whose camera serves a generated JPEG, plus a
 * fake cloud, and drives a browser on the program's LAN status page. SetUp starts the fake cloud,
 * the fake printer service and the browser. The test then starts the program through
 * startHeadlessBridge(), reads the LAN port from its output and waits for the cloud hello. After
 * that it checks the page's printer card, how fast the page shows a state change, and the camera
 * tile. Finally it looks at the browser's error report and the program's log.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>

#include "core/json.h"
#include "support/coro_test.h"
#include "support/fake_elegoo_printers.h"
#include "support/fake_ostrel_cloud.h"
#include "support/headless_bridge.h"
#include "support/lan_page_browser.h"

namespace {

// Access code given both to the fake printer and to the program's record; the end of the test
// checks that it never appears in the program's output.
const char* kCode = "e2e-Page-Code-3317";

QByteArray cameraPicture() {
    // A 320 by 180 gradient: red grows with x, green with y and blue stays 120. For example, pixel
    // (160, 90) is (127, 127, 120). The many distinct colours let the test tell a real frame from
    // a blank or solid one.
    QImage image(320, 180, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixelColor(x, y, QColor(x * 255 / 320, y * 255 / 180, 120));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoded as JPEG at quality 85 into the in-memory buffer, so the bytes can be base64-encoded
    // into the fake printer's description.
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

// The real program in headless mode with a fake Centauri Carbon 2 (whose camera serves a real
// picture) and the fake cloud, and Chromium on the LAN status page.
struct LanStatusPageTest : testing::Test {
    QTemporaryDir data;
    QProcess bridge;
    FakeOstrelCloud cloud;
    FakeElegooPrinters peer;
    LanPageBrowser browser;
    // Text from the program's output, where the LAN server's start-up line is searched for.
    QString output;

    void SetUp() override {
        QString error;
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        ASSERT_TRUE(peer.start(&error)) << error.toStdString();
        ASSERT_TRUE(browser.start(&error)) << error.toStdString();
    }

    // Kills the program if the test ended before stopping it, so it does not keep the LAN port or
    // the fake services busy.
    void TearDown() override {
        if (bridge.state() != QProcess::NotRunning) {
            bridge.kill();
            bridge.waitForFinished(5000);
        }
    }

    // The LAN server's port, from the bridge's start-up line.
    quint16 lanPort() {
        // Compiled once; the group after the last colon captures the port number of the listening
        // address.
        static const QRegularExpression line(QStringLiteral("LAN MJPEG server listening on [^ :]+:(\\d+)"));
        QRegularExpressionMatch match;
        // Each poll stores the latest match, so the captured port is the one seen when the wait
        // ended; after 30 s without a match the method returns 0.
        waitUntil([&] { return (match = line.match(output)).hasMatch(); }, 30000);
        return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
    }
};

} // namespace

TEST_F(LanStatusPageTest, ListsThePrinterFollowsItsStateAndShowsItsCamera) {
    const QString host = peer.addPrinter(Json{{"id", "printer"},
                                              {"kind", "cc2"},
                                              {"serial", "CC2PAGE01"},
                                              {"accessCode", kCode},
                                              {"cameraJpeg", cameraPicture().toBase64().toStdString()}});
    // The record names the same serial and access code as the fake printer and points at the host
    // address the fake printer service returned.
    startHeadlessBridge(bridge, output, data.path(),
                        Json{{"id", "e1"},
                             {"type", "elegoo"},
                             {"elegooProtocol", "elegoo_cc2"},
                             {"lanSerial", "CC2PAGE01"},
                             {"ipAddress", toStd(host)},
                             {"accessCredential", kCode},
                             {"model", nullptr},
                             {"cloudSerial", nullptr},
                             {"mac", nullptr},
                             {"registered", false}},
                        cloud.url());
    const quint16 port = lanPort();
    ASSERT_NE(port, 0) << output.toStdString();
    // The page is opened only after the program has said hello to the cloud, so the printer is
    // already being bridged when the card loads.
    ASSERT_TRUE(cloud.waitForEvents(QStringLiteral("hello"), 1, 60000)) << output.toStdString();

    browser.open(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    const QString card = QStringLiteral("article[data-printer-id=\"e1\"]");
    browser.waitForText(card + QStringLiteral(" .connection"), QStringLiteral("Online"), 30000);
    EXPECT_EQ(browser.count(QStringLiteral("article.printer")), 1);
    EXPECT_TRUE(browser.text(card + QStringLiteral(" .model")).contains(QStringLiteral("Elegoo")));
    browser.waitForText(card + QStringLiteral(" .age"), QStringLiteral("last report"), 15000);

    // The printer starts heating: the page shows it within two seconds.
    const QString before = browser.text(card + QStringLiteral(" .status"));
    const QString temps = card + QStringLiteral(" .temps");
    // The watch is set before the change so the browser notes the moment "210.5" appears, which
    // waitForWatch later returns.
    browser.watchText(temps, QStringLiteral("210.5"));
    const qint64 changedAt = QDateTime::currentMSecsSinceEpoch();
    peer.set(QStringLiteral("printer"), Json{{"machine", {{"status", 2}}}, {"push", true}});
    const qint64 seenAt = browser.waitForWatch(temps, QStringLiteral("210.5"), 10000);
    // Both times are epoch milliseconds; the difference must stay under 2000 ms from the change on
    // the printer to the text on the page.
    EXPECT_LT(seenAt - changedAt, 2000);
    EXPECT_NE(browser.text(card + QStringLiteral(" .status")), before);

    // The camera tile shows the printer's picture through the bridge's feed.
    const Json frame = browser.cameraFrame(card + QStringLiteral(" img.feed"));
    EXPECT_EQ(frame["width"], 320);
    EXPECT_EQ(frame["height"], 180);
    // More than 8 distinct colours shows the frame is the generated gradient and not a placeholder
    // image.
    EXPECT_GT(frame["distinctColours"].get<int>(), 8);

    browser.screenshot(data.path() + QStringLiteral("/lan-page.png"));
    // When ROREDI_KEEP_SCREENSHOT names a path, the screenshot is copied there, since the
    // temporary directory is deleted after the test.
    if (const QByteArray keep = qgetenv("ROREDI_KEEP_SCREENSHOT"); !keep.isEmpty())
        QFile::copy(data.path() + QStringLiteral("/lan-page.png"), QString::fromLocal8Bit(keep));
    const Json report = browser.report();
    // An empty list of foreign requests means the page loaded nothing from outside the program's
    // server.
    EXPECT_EQ(report["consoleErrors"], Json::array()) << report.dump();
    EXPECT_EQ(report["foreignRequests"], Json::array()) << report.dump();

    ::kill(static_cast<pid_t>(bridge.processId()), SIGTERM);
    ASSERT_TRUE(bridge.waitForFinished(15000));
    EXPECT_EQ(bridge.exitCode(), 0);
    output += QString::fromUtf8(bridge.readAllStandardOutput());
    // Reads output written during shutdown as well, so the access code is searched in the whole
    // log.
    EXPECT_FALSE(output.contains(QString::fromLatin1(kCode))) << "the access code was logged";
}
