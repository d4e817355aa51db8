#include <gtest/gtest.h>

#include "core/manual_clock.h"
#include "platform/child_process.h"
#include "platform/system_io_error.h"
#include "support/coro_test.h"
#include "support/pending_task.h"

namespace {

TEST(ChildProcess, PassesStandardInputAndCollectsBothOutputs) {
    ChildProcess::Request request;
    request.program = QStringLiteral("/bin/sh");
    request.arguments = {QStringLiteral("-c"),
                         QStringLiteral("read secret; echo \"got $secret $EXTRA\"; echo oops >&2; "
                                        "exit 3")};
    request.standardInput = "hidden\n";
    request.environment.insert(QStringLiteral("EXTRA"), QStringLiteral("env"));
    const ChildProcess::Result result = runTask(ChildProcess::run(request));
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.crashed);
    EXPECT_EQ(result.standardOutput, "got hidden env\n");
    EXPECT_EQ(result.standardError, "oops\n");
}

TEST(ChildProcess, AMissingProgramIsASystemError) {
    ChildProcess::Request request;
    request.program = QStringLiteral("/nonexistent/tool");
    EXPECT_THROW(runTask(ChildProcess::run(request)), SystemIoError);
}

TEST(ChildProcess, AProgramRunningPastItsLimitIsKilled) {
    ManualClock clock;
    ManualClock::Scope scope(clock);
    ChildProcess::Request request;
    request.program = QStringLiteral("/bin/sleep");
    request.arguments = {QStringLiteral("30")};
    request.limit = Duration(2000);
    auto run = startTask(ChildProcess::run(request));
    processEvents(100);
    advanceWithEvents(clock, Duration(1900));
    EXPECT_FALSE(run.done());
    advanceWithEvents(clock, Duration(200));
    ASSERT_TRUE(waitUntil([&] { return run.done(); }));
    EXPECT_EQ(run.errorText(), QStringLiteral("sleep did not finish within 2 s"));
}

} // namespace
