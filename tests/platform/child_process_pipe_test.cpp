#include <gtest/gtest.h>

#include <QFile>

#include <signal.h>

#include "platform/child_process_pipe.h"
#include "platform/system_io_error.h"
#include "support/coro_test.h"

namespace {

bool processExists(qint64 pid) {
    // A reaped child is gone from /proc; a zombie would still be listed.
    return pid > 0 && QFile::exists(QStringLiteral("/proc/%1").arg(pid));
}

} // namespace

TEST(ChildProcessPipe, DeliversOutputAsItComesAndTheExitCode) {
    ChildProcessPipe pipe;
    QByteArray output;
    pipe.start(QStringLiteral("sh"),
               {QStringLiteral("-c"), QStringLiteral("printf one; sleep 0.2; printf two; exit 3")},
               [&output](const QByteArray& chunk) { output += chunk; });
    EXPECT_EQ(ChildProcessPipe::liveCount(), 1);
    EXPECT_TRUE(waitUntil([&] { return output == "one"; }));
    EXPECT_EQ(runTask(pipe.exited()), 3);
    EXPECT_EQ(output, "onetwo");
    EXPECT_EQ(ChildProcessPipe::liveCount(), 0);
}

TEST(ChildProcessPipe, StopEndsAChildThatIgnoresTheRequestAfterTheGrace) {
    ManualClock clock;
    ManualClock::Scope scope(clock);
    ChildProcessPipe pipe;
    QByteArray output;
    // The child ignores SIGTERM; it tells when it is ready.
    pipe.start(QStringLiteral("sh"),
               {QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo up; while :; do sleep 1; done")},
               [&output](const QByteArray& chunk) { output += chunk; });
    ASSERT_TRUE(waitUntil([&] { return output.contains("up"); }));
    const qint64 pid = pipe.processId();
    pipe.stop(Duration(2000));
    processEvents(200);
    EXPECT_TRUE(pipe.isRunning());
    clock.advance(Duration(2000));
    EXPECT_EQ(runTask(pipe.exited()), -1);
    EXPECT_FALSE(processExists(pid));
}

TEST(ChildProcessPipe, DestroyingTheHandleKillsAndReapsTheChild) {
    qint64 pid = 0;
    {
        ChildProcessPipe pipe;
        pipe.start(QStringLiteral("sleep"), {QStringLiteral("30")}, {});
        ASSERT_TRUE(waitUntil([&] { return pipe.processId() > 0; }));
        pid = pipe.processId();
        EXPECT_TRUE(processExists(pid));
    }
    EXPECT_FALSE(processExists(pid));
    EXPECT_EQ(ChildProcessPipe::liveCount(), 0);
}

TEST(ChildProcessPipe, AMissingProgramFailsTheWait) {
    ChildProcessPipe pipe;
    pipe.start(QStringLiteral("no-such-program-here"), {}, {});
    EXPECT_THROW(runTask(pipe.exited()), SystemIoError);
    EXPECT_EQ(ChildProcessPipe::liveCount(), 0);
}
