#include <gtest/gtest.h>

#include <QSslSocket>
#include <QTcpSocket>

#include "core/app_logger.h"
#include "platform/child_process.h"
#include "printers/bambu/bambu_rtsp_tls_proxy.h"
#include "support/bambu_rtsp_camera.h"
#include "support/coro_test.h"

namespace {

const QString kCode = QStringLiteral("r7sp5ecr");

// auth selects which challenge scheme the camera sends.
BambuRtspCamera::Options cameraOptions(const QString& auth = QStringLiteral("digest")) {
    BambuRtspCamera::Options options;
    options.accessCode = kCode;
    options.auth = auth;
    return options;
}

// One JPEG from the proxy URL through the real ffmpeg, as the live view reads it.
ChildProcess::Result grabFrame(const QString& url) {
    // TCP transport makes ffmpeg carry the stream interleaved over the one proxied connection. It
    // writes a single MJPEG frame to stdout, so success shows as JPEG start and end markers.
    ChildProcess::Request request;
    request.program = QStringLiteral("ffmpeg");
    request.arguments = {QStringLiteral("-hide_banner"),
                         QStringLiteral("-loglevel"),
                         QStringLiteral("error"),
                         QStringLiteral("-rtsp_transport"),
                         QStringLiteral("tcp"),
                         QStringLiteral("-timeout"),
                         QStringLiteral("8000000"),
                         QStringLiteral("-i"),
                         url,
                         QStringLiteral("-an"),
                         QStringLiteral("-frames:v"),
                         QStringLiteral("1"),
                         QStringLiteral("-c:v"),
                         QStringLiteral("mjpeg"),
                         QStringLiteral("-f"),
                         QStringLiteral("mjpeg"),
                         QStringLiteral("pipe:1")};
    request.limit = Duration(30000);
    return runTask(ChildProcess::run(request));
}

// What a client gets back for one request sent on a fresh connection to the proxy.
QByteArray answerTo(quint16 port, const QByteArray& request) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The proxy must accept the connection before the request is written.
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    socket.write(request);
    QByteArray answer;
    // Keeps reading until the proxy closes the connection, which it does after answering a
    // refusal. Bytes left when the connection closes are appended on return.
    waitUntil([&] {
        answer += socket.readAll();
        return socket.state() != QAbstractSocket::ConnectedState;
    });
    return answer + socket.readAll();
}

class BambuRtspTlsProxyTest : public testing::Test {
protected:
    // appLog is shared by the whole process, so entries from earlier tests would break the
    // searches below.
    void SetUp() override {
        appLog().clear();
        appLog().setConsoleEnabled(false);
    }
};

} // namespace

TEST_F(BambuRtspTlsProxyTest, FfmpegReadsThePrinterCameraWithoutTheAccessCode) {
    for (const QString& auth : {QStringLiteral("digest"), QStringLiteral("basic")}) {
        SCOPED_TRACE(auth.toStdString());
        BambuRtspCamera camera(cameraOptions(auth));
        camera.start();
        BambuRtspTlsProxy proxy(camera.address(), camera.port(), kCode);
        const QString url = proxy.issueUrl();
        EXPECT_FALSE(url.contains(kCode));
        // The issued URL points at the proxy's own loopback port.
        EXPECT_TRUE(url.startsWith(QStringLiteral("rtsp://127.0.0.1:%1/").arg(proxy.localPort())));

        const ChildProcess::Result result = grabFrame(url);
        EXPECT_EQ(result.exitCode, 0) << result.standardError.toStdString();
        EXPECT_TRUE(result.standardOutput.startsWith("\xff\xd8"));
        EXPECT_TRUE(result.standardOutput.endsWith("\xff\xd9"));

        // The printer saw its own rtsps URL, without the token, and every request it served was
        // authorised (OPTIONS may come before the challenge). SETUP and PLAY name the
        // Content-Base the camera gave, passed on unchanged.
        const QString base = QStringLiteral("rtsps://%1:322/streaming/live/1").arg(camera.address());
        const QList<Json> requests = camera.requests();
        // At least OPTIONS, DESCRIBE, SETUP and PLAY must have reached the camera.
        ASSERT_GE(requests.size(), 4);
        EXPECT_EQ(requests[0].value("method", ""), "OPTIONS");
        EXPECT_EQ(requests[1].value("method", ""), "DESCRIBE");
        for (const Json& r : requests.first(2))
            EXPECT_EQ(QString::fromStdString(r.value("uri", "")), base);
        for (const Json& r : requests) {
            const QString uri = QString::fromStdString(r.value("uri", ""));
            EXPECT_TRUE(uri.contains(camera.address() + QStringLiteral(":322/streaming/live/1")))
                << uri.toStdString();
            EXPECT_FALSE(uri.contains(QStringLiteral("127.0.0.1"))) << uri.toStdString();
            if (r.value("method", "") != "OPTIONS") {
                EXPECT_TRUE(r.value("authorized", false)) << r.dump();
            }
        }
        // The access code must appear in no log line.
        for (const QString& line : appLog().entries())
            EXPECT_FALSE(line.contains(kCode)) << line.toStdString();
        proxy.stop();
        // waitUntil with a limit of 10 returns false when the condition never becomes true, so
        // after stop no connection may remain.
        EXPECT_FALSE(waitUntil([&] { return proxy.connectionCount() > 0; }, 10));
    }
}

TEST_F(BambuRtspTlsProxyTest, RefusesConnectionsWithoutALiveToken) {
    BambuRtspCamera camera(cameraOptions());
    camera.start();
    BambuRtspTlsProxy proxy(camera.address(), camera.port(), kCode);
    const QString url = proxy.issueUrl();
    const QByteArray localBase = QStringLiteral("rtsp://127.0.0.1:%1").arg(proxy.localPort()).toLatin1();
    const auto describe = [](const QByteArray& u) {
        return "DESCRIBE " + u + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    };
    const QByteArray forbidden = "RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n";

    // Each probe uses a fresh connection: first no token, then a token that was never issued.
    EXPECT_EQ(answerTo(proxy.localPort(), describe(localBase + "/streaming/live/1")), forbidden);
    EXPECT_EQ(answerTo(proxy.localPort(),
                       describe(localBase + "/0123456789abcdef0123456789abcdef/streaming/live/1")),
              forbidden);
    // A non-RTSP request is refused too. It has no CSeq header, so the 403 carries an empty CSeq
    // value.
    EXPECT_EQ(answerTo(proxy.localPort(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
              QByteArray(forbidden).replace("CSeq: 1", "CSeq: "));
    EXPECT_TRUE(camera.requests().isEmpty()) << "the printer was contacted";

    // The token works once; a second use, or one from before a restart, is refused.
    EXPECT_EQ(grabFrame(url).exitCode, 0);
    const qsizetype served = camera.requests().size();
    // After one successful grab, the same URL is refused.
    EXPECT_EQ(answerTo(proxy.localPort(), describe(url.toLatin1())),
              "RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n");
    const QString beforeRestart = proxy.issueUrl();
    proxy.stop();
    proxy.start();
    const QString stale = QStringLiteral("rtsp://127.0.0.1:%1").arg(proxy.localPort()) +
                          beforeRestart.mid(beforeRestart.indexOf(QLatin1Char('/'), 8));
    EXPECT_NE(grabFrame(stale).exitCode, 0);
    EXPECT_EQ(camera.requests().size(), served);
}

TEST_F(BambuRtspTlsProxyTest, ATokenExpires) {
    // The scope makes the proxy read time from this manual clock.
    ManualClock clock;
    ManualClock::Scope scope(clock);
    BambuRtspTlsProxy proxy(QStringLiteral("127.0.0.1"), 1, kCode);
    const QByteArray url = proxy.issueUrl().toLatin1();
    // Advancing by exactly tokenLifetime already expires the token. Port 1 is never dialled
    // because the refusal comes first.
    clock.advance(BambuRtspTlsProxy::tokenLifetime);
    EXPECT_EQ(answerTo(proxy.localPort(), "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"),
              "RTSP/1.0 403 Forbidden\r\nCSeq: 1\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(BambuRtspTlsProxyTest, AClosedCameraPortIsLogged) {
    BambuRtspCamera camera(cameraOptions());
    camera.start();
    camera.closePort();
    BambuRtspTlsProxy proxy(camera.address(), camera.port(), kCode);
    EXPECT_NE(grabFrame(proxy.issueUrl()).exitCode, 0);
    // Exactly one failure line is expected for the closed port.
    EXPECT_TRUE(waitUntil([] {
        return appLog().entries().filter(QStringLiteral("RTSP proxy TLS/session failed")).size() == 1;
    }));
}

TEST_F(BambuRtspTlsProxyTest, AWrongAccessCodeReachesFfmpegAsARefusal) {
    BambuRtspCamera camera(cameraOptions());
    camera.start();
    BambuRtspTlsProxy proxy(camera.address(), camera.port(), QStringLiteral("wrongc0d"));
    const ChildProcess::Result result = grabFrame(proxy.issueUrl());
    // The camera's 401 is passed on, so ffmpeg reports it, and the proxy logs that the code was
    // refused.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(result.standardError.contains("401")) << result.standardError.toStdString();
    EXPECT_TRUE(waitUntil(
        [] { return !appLog().entries().filter(QStringLiteral("refused the LAN access code")).isEmpty(); }));
}
