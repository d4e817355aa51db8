/*
 * Drives FdWatchdog with a settable open-descriptor count against a limit of 1000, and checks both
 * the pressure levels and that pressureChanged fires only when the level changes.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/manual_clock.h"
#include "services/fd_watchdog.h"

TEST(FdWatchdogTest, ClassifiesAndNotifiesOnlyOnChange) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    std::optional<int> open = 100;
    FdWatchdog watchdog([&] { return open; }, [] { return std::optional<int>(1000); }, 30s);
    EXPECT_EQ(watchdog.pressure(), FdPressure::normal);
    QSignalSpy changed(&watchdog, &FdWatchdog::pressureChanged);
    // 650 of 1000 still classifies as normal, so no signal is emitted.
    open = 650;
    manual.advance(30s);
    EXPECT_EQ(changed.count(), 0);
    open = 700;
    manual.advance(30s);
    EXPECT_EQ(watchdog.pressure(), FdPressure::elevated);
    open = 950;
    manual.advance(30s);
    EXPECT_EQ(watchdog.pressure(), FdPressure::critical);
    // An unreadable count gives unknown; the three changes counted below are elevated, critical
    // and unknown.
    open.reset();
    manual.advance(30s);
    EXPECT_EQ(watchdog.pressure(), FdPressure::unknown);
    EXPECT_EQ(changed.count(), 3);
}
