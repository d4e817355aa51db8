/*
 * Tests the process-wide AppLogger singleton: the text of each line, stamps taken from the
 * installed clock, which tags reach the UI ring and raise uiEntriesChanged, and the size caps of
 * both rings. The fixture clears the singleton before and after every test, so lines from one test
 * never count in another.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/app_logger.h"
#include "core/manual_clock.h"

namespace {

struct AppLoggerFixture : testing::Test {
    void SetUp() override { AppLogger::instance().clear(); }
    void TearDown() override { AppLogger::instance().clear(); }
};

} // namespace

TEST_F(AppLoggerFixture, LineFormatUsesLocalTimeWithMilliseconds) {
    ManualClock manual(QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9, 123)));
    // While scope lives, appClock() reads manual, so the stamp below is exactly the set time with
    // its milliseconds.
    ManualClock::Scope scope(manual);
    appLog().warn(QStringLiteral("Bambu (ABC123): camera offline."));
    EXPECT_EQ(AppLogger::instance().entries().last(),
              QStringLiteral("2025-03-01T14:05:09.123 [WARN] Bambu (ABC123): camera offline."));
}

TEST_F(AppLoggerFixture, StampsFollowTheClockAcrossSecondsAndDays) {
    ManualClock manual(QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 998)));
    ManualClock::Scope scope(manual);
    // Advances add up: from 23:59:59.998, +0 stays, +1 gives .999, +1 rolls over both the day and
    // the year to 00:00:00.000, +57 gives .057, and +3 600 000 ms adds one hour.
    const std::vector<std::pair<Duration, QString>> steps = {
        {Duration(0), "2025-12-31T23:59:59.998"},       {Duration(1), "2025-12-31T23:59:59.999"},
        {Duration(1), "2026-01-01T00:00:00.000"},       {Duration(57), "2026-01-01T00:00:00.057"},
        {Duration(3600000), "2026-01-01T01:00:00.057"},
    };
    for (const auto& [step, stamp] : steps) {
        manual.advance(step);
        appLog().info(QStringLiteral("x"));
        EXPECT_EQ(AppLogger::instance().entries().last(), stamp + QStringLiteral(" [INFO] x"));
    }
}

// Of the nine calls, debug, camera and mqtt go only to entries(). The other six each reach the UI
// ring and emit one signal, so entries() holds 9 lines and uiEntries() holds 6.
TEST_F(AppLoggerFixture, OnlyUserVisibleTagsReachTheUiRingAndNotify) {
    QSignalSpy changed(&AppLogger::instance(), &AppLogger::uiEntriesChanged);
    auto& log = AppLogger::instance();
    log.debug(QStringLiteral("d"));
    log.camera(QStringLiteral("c"));
    log.mqtt(QStringLiteral("m"));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(log.uiEntries().isEmpty());
    log.info(QStringLiteral("i"));
    log.warn(QStringLiteral("w"));
    log.error(QStringLiteral("e"));
    log.event(QStringLiteral("v"));
    log.upload(QStringLiteral("u"));
    log.cloudPrint(QStringLiteral("p"));
    EXPECT_EQ(changed.count(), 6);
    QStringList tags;
    for (const QString& line : log.uiEntries())
        tags << line.section(QLatin1Char(' '), 1, 1);
    EXPECT_EQ(tags, (QStringList{"[INFO]", "[WARN]", "[ERROR]", "[EVENT]", "[UPLOAD]", "[PRINT]"}));
    EXPECT_EQ(log.entries().size(), 9);
}

// entries() keeps 800 lines and uiEntries() keeps 600. The 801st debug line pushes out "debug 1",
// and the 601st info line pushes out "info 1". entries() still ends with the newest line.
TEST_F(AppLoggerFixture, RingsDropTheOldestLinesFirst) {
    auto& log = AppLogger::instance();
    for (int i = 1; i <= 801; ++i)
        log.debug(QStringLiteral("debug %1").arg(i));
    ASSERT_EQ(log.entries().size(), 800);
    EXPECT_TRUE(log.entries().first().endsWith(QStringLiteral("debug 2")));
    for (int i = 1; i <= 601; ++i)
        log.info(QStringLiteral("info %1").arg(i));
    ASSERT_EQ(log.uiEntries().size(), 600);
    EXPECT_TRUE(log.uiEntries().first().endsWith(QStringLiteral("info 2")));
    EXPECT_TRUE(log.entries().last().endsWith(QStringLiteral("info 601")));
}
