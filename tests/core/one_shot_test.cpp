/*
 * Tests waits on OneShot. A coroutine awaits shot->wait(), optionally with a deadline and message,
 * and the shot settles through complete, fail, or the deadline passing. The checks are that
 * waiters resume only from the event loop, the first outcome wins, an already-settled shot answers
 * without suspending, and no timer remains once settled. startTask, runTask and processEvents
 * drive the coroutines from the test.
 */
#include <gtest/gtest.h>

#include "core/manual_clock.h"
#include "core/one_shot.h"
#include "support/coro_test.h"
#include "support/pending_task.h"

namespace {

QCoro::Task<int> waitFor(std::shared_ptr<OneShot<int>> shot, Duration limit) {
    // When the limit passes, the wait fails with "no answer", which is the text the deadline case
    // expects.
    co_return co_await shot->wait(limit, QStringLiteral("no answer"));
}

QCoro::Task<void> waitForVoid(std::shared_ptr<OneShot<void>> shot) {
    co_await shot->wait();
}

} // namespace

// Whatever settles a wait (a value, a failure, the deadline), the waiter resumes afterwards from
// the event loop, never inside the settling call; the first outcome wins, later ones change
// nothing, and no timer is left behind.
TEST(DeadlineAwaiter, EveryOutcomeResumesFromTheEventLoopAndTheFirstWins) {
    struct Case {
        const char* name;
        std::function<void(OneShot<int>&, ManualClock&)> settle;
        std::optional<int> value;
        QString error;
    };
    // There are three ways to settle the shot. In the deadline case the clock is already at 4999
    // ms, so advancing 5 s crosses the 5 s limit.
    const std::vector<Case> cases{
        {"value", [](OneShot<int>& s, ManualClock&) { s.complete(7); }, 7, {}},
        {"failure",
         [](OneShot<int>& s, ManualClock&) { s.fail(std::make_exception_ptr(RorediError("refused"))); },
         std::nullopt, "refused"},
        {"deadline", [](OneShot<int>&, ManualClock& clock) { clock.advance(5s); }, std::nullopt, "no answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ManualClock::Scope scope(clock);
        auto shot = std::make_shared<OneShot<int>>();
        auto waiting = startTask(waitFor(shot, 5s));
        // This is 1 ms short of the limit, so nothing has settled. processEvents flushes anything
        // already queued.
        clock.advance(4999ms);
        processEvents();
        ASSERT_FALSE(waiting.done());
        c.settle(*shot, clock);
        EXPECT_FALSE(waiting.done()) << "resumed inside the settling call";
        EXPECT_TRUE(shot->isDone());
        // Settling by any route removes the deadline timer.
        EXPECT_EQ(clock.pendingTimers(), 0);
        // Later outcomes are ignored.
        shot->complete(9);
        shot->fail(std::make_exception_ptr(RorediError("late")));
        // Advancing 10 s more would pass any leftover deadline. processEvents then lets the waiter
        // resume with the first outcome.
        clock.advance(10s);
        processEvents();
        ASSERT_TRUE(waiting.done());
        EXPECT_EQ(waiting.errorText(), c.error);
        if (c.value) {
            EXPECT_EQ(waiting.value(), *c.value);
        }
    }
}

TEST(DeadlineAwaiter, AnOutcomeBeforeTheWaitIsTakenWithoutSuspending) {
    ManualClock clock;
    ManualClock::Scope scope(clock);
    auto shot = std::make_shared<OneShot<int>>();
    shot->complete(3);
    // The shot completed before the wait, so the task is ready at once and no deadline timer is
    // started, even though a 1 s limit was given.
    auto task = waitFor(shot, 1s);
    EXPECT_TRUE(task.isReady());
    EXPECT_EQ(runTask(std::move(task)), 3);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

// A waiter whose owner goes away while the wait is settled sees the owner gone when it resumes:
// the settling code (here: the owner's destructor) has finished by then.
TEST(DeadlineAwaiter, AWaitClosedByItsOwnersDestructorResumesAfterIt) {
    struct Owner {
        std::shared_ptr<OneShot<void>> shot = std::make_shared<OneShot<void>>();
        bool* destroyed;
        ~Owner() {
            // The shot is failed from inside the destructor. The waiter catches the error and then
            // reads the flag. Because resumption is deferred, it sees destroyed set after the
            // destructor has finished.
            shot->fail(std::make_exception_ptr(RorediError("closed")));
            EXPECT_FALSE(*destroyed) << "not yet";
            *destroyed = true;
        }
    };
    bool destroyed = false;
    auto owner = std::make_unique<Owner>();
    owner->destroyed = &destroyed;
    bool sawDestroyed = false;
    auto waiter = [](std::shared_ptr<OneShot<void>> shot, bool* destroyed, bool* saw) -> QCoro::Task<void> {
        try {
            co_await shot->wait();
        } catch (const RorediError&) {
        }
        *saw = *destroyed;
    };
    auto task = waiter(owner->shot, &destroyed, &sawDestroyed);
    owner.reset();
    runTask(std::move(task));
    EXPECT_TRUE(sawDestroyed);
}

TEST(DeadlineAwaiter, ClockTimeoutCarriesVoidWork) {
    ManualClock clock;
    ManualClock::Scope scope(clock);
    auto shot = std::make_shared<OneShot<void>>();
    // The void work completes at 1 s, inside the 2 s limit. The task finishes without failure, and
    // the deadline timer is gone.
    auto task = startTask(appClock().withTimeout(waitForVoid(shot), 2s, QStringLiteral("stuck")));
    clock.advance(1s);
    shot->complete();
    processEvents();
    ASSERT_TRUE(waitUntil([&] { return task.done(); }));
    EXPECT_FALSE(task.failed());
    EXPECT_EQ(clock.pendingTimers(), 0);
}
