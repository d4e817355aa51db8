#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <cerrno>
#include <system_error>

#include "core/roredi_error.h"
#include "platform/fd_limits.h"
#include "platform/system_io_error.h"

TEST(FdLimitsTest, ExhaustionByCodeForSystemErrorsAndByTextOtherwise) {
    const std::system_error emfile(EMFILE, std::generic_category(), "accept");
    const std::system_error emfileSystem(EMFILE, std::system_category(), "socket");
    const std::system_error enoentWithText(ENOENT, std::generic_category(),
                                           "Too many open files, says the text");
    const RorediError textual(QStringLiteral("Could not start ffmpeg: Too many open files"));
    const std::runtime_error other("connection refused");
    EXPECT_TRUE(FdLimits::isExhaustion(emfile));
    EXPECT_TRUE(FdLimits::isExhaustion(emfileSystem));
    EXPECT_FALSE(FdLimits::isExhaustion(enoentWithText)) << "for OS errors only the code decides";
    EXPECT_TRUE(FdLimits::isExhaustion(textual));
    EXPECT_FALSE(FdLimits::isExhaustion(other));
}

TEST(FdLimitsTest, ProbesSeeNewHandles) {
    const auto limit = FdLimits::softLimit();
    const auto before = FdLimits::openCount();
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(limit.has_value());
    QFile a(QStringLiteral("/proc/self/status")), b(QStringLiteral("/proc/self/stat"));
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(*FdLimits::openCount(), *before + 2);
    EXPECT_GT(*limit, *before);
}

struct OpenAttempts {
    bool opened = false;
    int fileCode = 0;
    bool listening = false;
    int serverCode = 0;
    int socketCode = 0;
};

// Runs while no handle is left. UndefinedBehaviorSanitizer's type check of a member call needs
// handles of its own, so it is off here.
__attribute__((no_sanitize("vptr"))) OpenAttempts openWithoutHandles(QFile& file, QTcpServer& server,
                                                                     QTcpSocket& socket) {
    OpenAttempts a;
    a.opened = file.open(QIODevice::ReadOnly);
    a.fileCode = errno;
    a.listening = server.listen(QHostAddress::LocalHost, 0);
    a.serverCode = errno;
    socket.connectToHost(QHostAddress::LocalHost, 9);
    a.socketCode = errno;
    return a;
}

// Qt reports a file or socket it could not open for want of handles in its own words (a socket
// only says "Insufficient resources"); kept as SystemIoError they count by their code.
TEST(FdLimitsTest, QtFileAndSocketFailuresOutOfHandlesAreExhaustion) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(*FdLimits::openCount() + 8));
    QFile file(QStringLiteral("/proc/self/status"));
    QTcpServer server;
    QTcpSocket socket;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler; // every handle left under the limit
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0; fd = open("/dev/null", O_RDONLY))
        filler.push_back(fd);

    // Only the failing calls run while no handle is left; the errors are built from their codes
    // once handles are back.
    const OpenAttempts attempts = openWithoutHandles(file, server, socket);

    for (int fd : filler)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    std::optional<SystemIoError> fileError, serverError, socketError;
    if (!attempts.opened)
        fileError = SystemIoError::fromFile(QStringLiteral("open"), file, attempts.fileCode);
    if (!attempts.listening)
        serverError = SystemIoError::fromServer(QStringLiteral("listen"), server, attempts.serverCode);
    if (socket.error() == QAbstractSocket::SocketResourceError)
        socketError = SystemIoError::fromSocket(QStringLiteral("connect"), socket, attempts.socketCode);
    socket.abort();
    ASSERT_TRUE(fileError);
    ASSERT_TRUE(serverError);
    ASSERT_TRUE(socketError);
    for (const SystemIoError& e : {*fileError, *serverError, *socketError}) {
        SCOPED_TRACE(e.message().toStdString());
        EXPECT_EQ(e.systemCode(), EMFILE);
        EXPECT_TRUE(FdLimits::isExhaustion(e));
    }
    EXPECT_FALSE(serverError->message().contains(QStringLiteral("Too many open files")))
        << "the text alone would not tell";

    // The same kinds of failure for another reason are not exhaustion, whatever the text says.
    QFile missing(QStringLiteral("/nonexistent/Too many open files"));
    ASSERT_FALSE(missing.open(QIODevice::ReadOnly));
    const SystemIoError notFound = SystemIoError::fromFile(QStringLiteral("open"), missing);
    EXPECT_EQ(notFound.systemCode(), ENOENT);
    EXPECT_FALSE(FdLimits::isExhaustion(notFound));
}
