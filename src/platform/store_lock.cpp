/*
 * Guards a data directory with an exclusive flock on store.lock. tryAcquire makes one non-blocking
 * attempt and hands the open descriptor to a StoreLock, whose destructor closes it and so releases
 * the lock. acquire repeats tryAcquire every 100 ms on the app clock until the wait runs out.
 */
#include "platform/store_lock.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/credential_store.h"
#include "platform/system_io_error.h"

StoreLock::~StoreLock() {
    ::close(_fd); // closing the descriptor ends the flock
}

QString StoreLock::lockFile(const QString& dataDirectory) {
    return QDir(dataDirectory).filePath(QStringLiteral("store.lock"));
}

std::unique_ptr<StoreLock> StoreLock::tryAcquire(const QString& dataDirectory) {
    makePrivateDirectory(dataDirectory);
    const QString path = lockFile(dataDirectory);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int code = errno;
        throw SystemIoError(
            QStringLiteral("Could not open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(code))),
            code);
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // errno is saved before close, which may overwrite it.
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return nullptr;
        throw SystemIoError(
            QStringLiteral("Could not lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(code))),
            code);
    }
    return std::unique_ptr<StoreLock>(new StoreLock(fd));
}

QCoro::Task<std::unique_ptr<StoreLock>> StoreLock::acquire(QString dataDirectory, Duration wait) {
    const auto deadline = appClock().monotonic() + wait;
    for (;;) {
        auto lock = tryAcquire(dataDirectory);
        if (lock)
            co_return lock;
        // The deadline is checked after each attempt, so a zero wait still tries once.
        if (appClock().monotonic() >= deadline)
            throw RorediError(QStringLiteral("Another Brevant Roredi is using %1").arg(dataDirectory));
        co_await appClock().sleep(std::chrono::milliseconds(100));
    }
}
