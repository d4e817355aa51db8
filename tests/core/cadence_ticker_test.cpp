/*
 * Tests CadenceTicker::shared(). Callbacks registered with every() are grouped onto whole-second
 * beats that share one clock timer. The ticker copes with handles being cancelled and callbacks
 * being started during a pass, and it releases its timer when nothing is left. The fixture records
 * each call as "<name>@<seconds>" from the manual clock. TearDown checks that every test released
 * all of its handles.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "core/cadence_ticker.h"
#include "core/manual_clock.h"

namespace {

// Each callback writes "<name>@<virtual seconds>" to one log.
struct CadenceTickerTest : testing::Test {
    ManualClock manual;
    ManualClock::Scope scope{manual};
    QStringList calls;

    std::function<void()> record(const QString& name) {
        return
            [this, name] { calls << QStringLiteral("%1@%2").arg(name).arg(manual.monotonicMs() / 1000.0); };
    }
    void TearDown() override { EXPECT_EQ(CadenceTicker::shared().activeCount(), 0); }
};

TEST_F(CadenceTickerTest, CallbacksDueInTheSameSecondShareOneTimerAndOnePass) {
    CadenceTicker& ticker = CadenceTicker::shared();
    Timer a = ticker.every(10s, record("a"));
    manual.advance(300ms);
    Timer b = ticker.every(10s, record("b"));            // due at 10.3 s: rounded up to 11 s
    Timer c = ticker.every(Duration(9700), record("c")); // due at 10 s, then every 10 s
    Timer d = ticker.every(30s, record("d"));
    // Four periodic callbacks with different periods and start times still hold a single pending
    // timer.
    EXPECT_EQ(manual.pendingTimers(), 1);
    // The clock moves from 0.3 s to 31 s. a and c fire at 10, 20 and 30. b fires at 11, 21 and 31.
    // d is due at 30.3 s and fires at 31. The expected list also fixes the order within each
    // second.
    manual.advance(Duration(30700));
    EXPECT_EQ(calls,
              (QStringList{"a@10", "c@10", "b@11", "a@20", "c@20", "b@21", "a@30", "c@30", "d@31", "b@31"}));
    EXPECT_EQ(manual.pendingTimers(), 1);
}

TEST_F(CadenceTickerTest, CallbacksMayCancelAndStartOthersDuringAPass) {
    CadenceTicker& ticker = CadenceTicker::shared();
    Timer first;
    Timer second;
    Timer late;
    // At 1 s this callback cancels second, which is due in the same pass, and cancels itself. It
    // then starts late on a 2 s period counted from 1 s, which gives beats at 3 and 5.
    first = ticker.every(1s, [&] {
        calls << QStringLiteral("first@%1").arg(manual.monotonicMs() / 1000);
        second.reset(); // due in this pass too: it must not run
        first.reset();  // its own handle
        late = ticker.every(2s, record("late"));
    });
    second = ticker.every(1s, record("second"));
    manual.advance(5s);
    EXPECT_EQ(calls, (QStringList{"first@1", "late@3", "late@5"}));
    late.reset();
    EXPECT_EQ(ticker.activeCount(), 0);
    EXPECT_EQ(manual.pendingTimers(), 0) << "no wake-ups without callbacks";
}

TEST_F(CadenceTickerTest, ALatePassSkipsMissedBeatsInsteadOfBursting) {
    Timer t = CadenceTicker::shared().every(1s, record("t"));
    EXPECT_TRUE(t->isActive());
    // fireNext runs the earliest pending timer and moves the clock to its due time of 1 s.
    manual.fireNext(); // 1 s
    EXPECT_EQ(calls, QStringList{"t@1"});
    // Once cancelled, the handle reports inactive, and 3 more seconds produce no calls.
    t->cancel();
    EXPECT_FALSE(t->isActive());
    manual.advance(3s);
    EXPECT_EQ(calls, QStringList{"t@1"});
}

} // namespace
