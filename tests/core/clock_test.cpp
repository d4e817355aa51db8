/*
 * Exercises the clock abstraction. ManualClock fires sleeps and periodic timers in due order as
 * virtual time advances, and appClock() refers to it while a Scope is alive. withTimeout races a
 * task against a deadline, and one test uses the real clock. The helper coroutines sleep on
 * appClock() and then return a value, record an id, or throw.
 */
#include <gtest/gtest.h>

#include "core/manual_clock.h"
#include "support/coro_test.h"

namespace {

QCoro::Task<int> sleepThenReturn(Duration delay, int value) {
    co_await appClock().sleep(delay);
    co_return value;
}

QCoro::Task<void> sleeper(Duration delay, std::vector<int>* order, int id) {
    co_await appClock().sleep(delay);
    order->push_back(id);
}

QCoro::Task<void> failingAfter(Duration delay) {
    co_await appClock().sleep(delay);
    throw RorediError(QStringLiteral("inner failed"));
}

} // namespace

TEST(ManualClock, FiresTimersInDueOrderAndAdvancesNow) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    const QDateTime start = appClock().now();
    std::vector<int> order;
    // The tasks are not awaited: each starts, suspends in sleep, and is resumed by the manual
    // clock. After 150 ms only the 100 ms sleeper has run. The two 200 ms sleepers then run in the
    // order they were started (2 before 22).
    sleeper(300ms, &order, 3);
    sleeper(100ms, &order, 1);
    sleeper(200ms, &order, 2);
    sleeper(200ms, &order, 22);
    manual.advance(150ms);
    EXPECT_EQ(order, (std::vector<int>{1}));
    manual.advance(1s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
    // now() moves by the full 150 ms + 1 s, past the last timer at 300 ms.
    EXPECT_EQ(start.msecsTo(appClock().now()), 1150);
}

TEST(ManualClock, PeriodicTimerRepeatsUntilDestroyed) {
    ManualClock manual;
    int ticks = 0;
    // A 10 s period over 35 s fires at 10, 20 and 30 s. Resetting the handle stops it and leaves
    // no timer pending.
    Timer t = manual.periodic(10s, [&] { ++ticks; });
    manual.advance(35s);
    EXPECT_EQ(ticks, 3);
    t.reset();
    manual.advance(60s);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(manual.pendingTimers(), 0);
}

TEST(ManualClock, CallbackMayDestroyItsOwnTimer) {
    ManualClock manual;
    Timer t;
    int fired = 0;
    // The callback drops its own handle while it runs. This is allowed, and the timer never fires
    // again.
    t = manual.periodic(1s, [&] {
        ++fired;
        t.reset();
    });
    manual.advance(5s);
    EXPECT_EQ(fired, 1);
}

TEST(ClockTimeout, ReturnsValueWhenWorkFinishesFirst) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    // The work finishes at 1 s, before the 5 s limit. No timer is left afterwards, which shows the
    // deadline timer was removed.
    auto task = appClock().withTimeout(sleepThenReturn(1s, 7), 5s, QStringLiteral("too slow"));
    manual.advance(1s);
    processEvents(); // a deadline wait resumes from the event loop
    EXPECT_TRUE(task.isReady());
    EXPECT_EQ(runTask(std::move(task)), 7);
    EXPECT_EQ(manual.pendingTimers(), 0);
}

TEST(ClockTimeout, RaisesWithMessageWhenLimitPasses) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    // The 10 s work loses to the 5 s limit. The TimeoutError carries the message given to
    // withTimeout.
    auto task = appClock().withTimeout(sleepThenReturn(10s, 7), 5s, QStringLiteral("too slow"));
    manual.advance(5s);
    processEvents(); // a deadline wait resumes from the event loop
    ASSERT_TRUE(task.isReady());
    try {
        runTask(std::move(task));
        FAIL() << "expected a time-out";
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("too slow"));
    }
    // The abandoned work finishes later without touching the finished waiter.
    manual.advance(10s);
    EXPECT_EQ(manual.pendingTimers(), 0);
}

TEST(ClockTimeout, PassesInnerFailureThrough) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    // The work throws at 1 s, inside the 5 s limit. The RorediError reaches the caller as it is,
    // not as a TimeoutError.
    auto task = appClock().withTimeout(failingAfter(1s), 5s, QStringLiteral("too slow"));
    manual.advance(2s);
    EXPECT_THROW(runTask(std::move(task)), RorediError);
}

TEST(RealClock, SleepWaitsAtLeastTheDelay) {
    // Without a Scope, appClock() is the real clock, so the wait takes at least 30 ms of real
    // time.
    const qint64 before = appClock().monotonicMs();
    runTask(sleepThenReturn(30ms, 1));
    EXPECT_GE(appClock().monotonicMs() - before, 30);
}
