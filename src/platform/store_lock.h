#pragma once

#include <QString>

#include <memory>

#include <qcoro/qcorotask.h>

#include "core/clock.h"

// The lock over one data directory's settings (<data directory>/store.lock, an flock). The running
// bridge holds it for its whole life; the command line takes it for one change of the stored
// settings while no bridge runs. So only one process ever writes the store, and no change is lost
// to another process saving the list it loaded earlier. The lock ends with the object (or the
// process).
class StoreLock {
public:
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // The lock, or nothing when another process holds it. Raises when the lock file cannot be
    // opened.
    static std::unique_ptr<StoreLock> tryAcquire(const QString& dataDirectory);
    // Waits up to `wait` (on the project clock) for the lock; raises with "Another Brevant Roredi
    // is using <directory>" when it stays taken.
    static QCoro::Task<std::unique_ptr<StoreLock>> acquire(QString dataDirectory, Duration wait);

    static QString lockFile(const QString& dataDirectory);

private:
    explicit StoreLock(int fd) : _fd(fd) {}
    int _fd;
};
