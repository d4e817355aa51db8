#include <gtest/gtest.h>

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include "core/app_logger.h"
#include "services/control_server.h"
#include "support/coro_test.h"

namespace {

// A control server in a temporary folder whose handler echoes every request it gets.
struct ControlServerTest : testing::Test {
    QTemporaryDir dir;
    QList<Json> requests;
    ControlServer server{[this](Json request) -> QCoro::Task<Json> { return answer(std::move(request)); }};

    QCoro::Task<Json> answer(Json request) {
        requests.append(request);
        // The first answer waits, so a second request on the line must wait its turn.
        if (requests.size() == 1)
            co_await appClock().sleep(std::chrono::milliseconds(100));
        co_return Json{{"ok", true}, {"echo", request}};
    }

    QString path() const { return dir.filePath(QStringLiteral("control.sock")); }

    // Everything the server sent until it closed or `lines` lines arrived.
    static QList<Json> readLines(QLocalSocket& socket, int lines) {
        QByteArray buffer;
        waitUntil(
            [&] {
                buffer += socket.readAll();
                return buffer.count('\n') >= lines || socket.state() == QLocalSocket::UnconnectedState;
            },
            5000);
        buffer += socket.readAll();
        QList<Json> out;
        for (const QByteArray& line : buffer.split('\n'))
            if (!line.isEmpty())
                out.append(parseJsonOrDiscarded(line));
        return out;
    }
};

} // namespace

TEST_F(ControlServerTest, AnswersEachLineInOrderOnAPrivateSocket) {
    server.listen(path());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    QLocalSocket client;
    client.connectToServer(path());
    ASSERT_TRUE(waitUntil([&] { return client.state() == QLocalSocket::ConnectedState; }, 3000));
    // Two requests in one write, the second line split over two writes.
    client.write("{\"command\":\"a\"}\n{\"command\":");
    client.flush();
    processEvents(20);
    client.write("\"b\"}\n");
    const QList<Json> answers = readLines(client, 2);
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[0], (Json{{"ok", true}, {"echo", {{"command", "a"}}}}));
    EXPECT_EQ(answers[1], (Json{{"ok", true}, {"echo", {{"command", "b"}}}}));

    // A line longer than the limit ends the connection unanswered.
    client.write(QByteArray(100 * 1024, 'x'));
    EXPECT_TRUE(readLines(client, 1).isEmpty());
    EXPECT_EQ(client.state(), QLocalSocket::UnconnectedState);
    EXPECT_EQ(requests.size(), 2);

    // Closing removes the socket file.
    server.close();
    EXPECT_FALSE(QFile::exists(path()));
}

TEST_F(ControlServerTest, RefusesAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // Let the other user reach the socket, so only the peer check stands in the way.
    ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    server.listen(path());
    ::chmod(QFile::encodeName(path()).constData(), 0666);
    AppLogger::instance().clear();

    QProcess other;
    other.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import os, socket, sys\n"
                                "os.setgid(65534); os.setuid(65534)\n"
                                "s = socket.socket(socket.AF_UNIX)\n"
                                "s.connect(sys.argv[1])\n"
                                "data = b''\n"
                                "try:\n"
                                "    s.sendall(b'{\"command\":\"account.show\"}\\n')\n"
                                "    while True:\n"
                                "        chunk = s.recv(4096)\n"
                                "        if not chunk: break\n"
                                "        data += chunk\n"
                                "except OSError:\n"
                                "    pass\n"
                                "print(len(data))\n"),
                 path()});
    ASSERT_TRUE(waitUntil([&] { return other.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().constData();
    EXPECT_EQ(other.readAllStandardOutput().trimmed(), "0");
    EXPECT_TRUE(requests.isEmpty());
    EXPECT_TRUE(AppLogger::instance()
                    .entries()
                    .join(QLatin1Char('\n'))
                    .contains(QStringLiteral("Control socket: refused a connection of user 65534")));
}
