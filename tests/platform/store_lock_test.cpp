#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>

#include "core/roredi_error.h"
#include "platform/store_lock.h"
#include "support/coro_test.h"

TEST(StoreLock, OneHolderAtATimeAndWaitersGetItWhenFreed) {
    QTemporaryDir data;
    auto first = StoreLock::tryAcquire(data.path());
    ASSERT_TRUE(first);
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(StoreLock::lockFile(data.path())).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Another open of the file (as another process would) cannot take it.
    EXPECT_FALSE(StoreLock::tryAcquire(data.path()));

    // A waiter times out with the reason while the lock stays taken...
    QElapsedTimer timer;
    timer.start();
    try {
        runTask(StoreLock::acquire(data.path(), std::chrono::milliseconds(300)));
        FAIL() << "the lock was taken twice";
    } catch (const RorediError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Another Brevant Roredi is using %1").arg(data.path()));
    }
    EXPECT_GE(timer.elapsed(), 290);

    // ...and gets it as soon as the holder lets go.
    QTimer::singleShot(200, [&] { first.reset(); });
    auto second = runTask(StoreLock::acquire(data.path(), std::chrono::seconds(5)));
    EXPECT_TRUE(second);
    EXPECT_FALSE(StoreLock::tryAcquire(data.path()));
}
