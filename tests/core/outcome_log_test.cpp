/*
 * Tests OutcomeLog, which turns ok, fail and note calls for one labelled operation into three
 * kinds of line. A problem line is written when an outage starts or its reason changes, a recovery
 * line when ok follows failures, and a summary line once a ten-minute window has passed. The
 * constructor takes a main sink, a label function, the operation name, and optional problem and
 * recovery sinks. The fixture sends each sink to its own list and uses ManualClock time.
 */
#include <gtest/gtest.h>

#include "core/manual_clock.h"
#include "core/outcome_log.h"

namespace {

struct OutcomeLogFixture : testing::Test {
    ManualClock manual;
    ManualClock::Scope scope{manual};
    QStringList summaries, problems, recoveries;
    // The label function's text starts every line, and "camera" follows it.
    OutcomeLog log{[this](const QString& l) { summaries << l; }, [] { return QStringLiteral("Bambu (ABC)"); },
                   QStringLiteral("camera"), [this](const QString& l) { problems << l; },
                   [this](const QString& l) { recoveries << l; }};
};

} // namespace

TEST_F(OutcomeLogFixture, FirstFailureBeforeAnySuccessSaysNoneYet) {
    // The detail follows the reason after a dash. No ok has been recorded yet, so the last success
    // reads "none yet".
    log.fail(QStringLiteral("timeout"), QStringLiteral("no frame in 10s"));
    ASSERT_EQ(problems.size(), 1);
    EXPECT_EQ(problems[0],
              QStringLiteral(
                  "Bambu (ABC) camera FAILING: timeout \u2014 no frame in 10s (last success: none yet)"));
}

// Trace: ok at 0. fail at 90 s writes "last success 1m30s ago". Two repeats at 95 s with the same
// reason write nothing. The reason changes at 155 s, measured from the outage start: down 1m5s. ok
// at 225 s gives recovered after 2m15s, counting 4 failures grouped by reason. No summary appears
// because the window is still under ten minutes.
TEST_F(OutcomeLogFixture, OutageLinesOnlyWhenTheReasonChangesThenRecovery) {
    log.ok(1000, 20ms);
    manual.advance(90s);
    log.fail(QStringLiteral("timeout"));
    manual.advance(5s);
    log.fail(QStringLiteral("timeout"));
    log.fail(QStringLiteral("timeout"));
    manual.advance(60s);
    log.fail(QStringLiteral("refused"), QStringLiteral("port closed"));
    manual.advance(70s);
    log.ok(1000, 20ms);
    EXPECT_EQ(
        problems,
        (QStringList{
            QStringLiteral("Bambu (ABC) camera FAILING: timeout (last success: 1m30s ago)"),
            QStringLiteral("Bambu (ABC) camera still failing, now: refused \u2014 port closed (down 1m5s)"),
        }));
    EXPECT_EQ(recoveries,
              (QStringList{QStringLiteral(
                  "Bambu (ABC) camera recovered after 2m15s (4 failed: timeout \u00d73, refused)")}));
    // A new outage starts from scratch.
    log.fail(QStringLiteral("refused"));
    EXPECT_EQ(problems.last(), QStringLiteral("Bambu (ABC) camera FAILING: refused (last success: 0s ago)"));
    EXPECT_TRUE(summaries.isEmpty());
}

// The window opens at the first ok, at 0. The ok at 599.999 s writes nothing, and the ok at 600 s
// writes the summary. Its four oks average (10+31+1+2)/4 = 11 ms with a 31 ms maximum, and their
// sizes average (1024+3072+2048+2048)/4 = 2048 bytes, shown as 2KB. Notes are counted by their
// text. The next window holds only the later failure and drops the timing and size figures when
// there is no ok.
TEST_F(OutcomeLogFixture, TenMinuteSummaryCountsAndResetsTheWindow) {
    log.ok(1024, 10ms);
    manual.advance(1s);
    log.ok(3072, 31ms);
    log.fail(QStringLiteral("timeout"));
    log.fail(QStringLiteral("timeout"));
    log.note(QStringLiteral("served recent frame"));
    log.note(QStringLiteral("served recent frame"));
    manual.advance(Duration(599'000 - 1));
    log.ok(2048, 1ms);
    EXPECT_TRUE(summaries.isEmpty()) << "not yet ten minutes";
    manual.advance(1ms);
    log.ok(2048, 2ms);
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_EQ(summaries[0],
              QStringLiteral("Bambu (ABC) camera last 10m: 4 ok, avg 11ms, max 31ms, avg 2KB, 2 failed "
                             "(timeout \u00d72), 2 served recent frame"));
    manual.advance(600s);
    log.fail(QStringLiteral("refused"));
    ASSERT_EQ(summaries.size(), 2);
    EXPECT_EQ(summaries[1], QStringLiteral("Bambu (ABC) camera last 10m: 0 ok, 1 failed (refused)"));
}

// Two notes an hour apart write no summary. The next ok writes one that includes both notes and "0
// failed".
TEST_F(OutcomeLogFixture, NotesAloneNeverSummarise) {
    log.note(QStringLiteral("skipped while backing off"));
    manual.advance(3600s);
    log.note(QStringLiteral("skipped while backing off"));
    EXPECT_TRUE(summaries.isEmpty());
    log.ok(0, 0ms);
    ASSERT_EQ(summaries.size(), 1);
    EXPECT_TRUE(summaries[0].endsWith(QStringLiteral("0 failed, 2 skipped while backing off")));
}

TEST(OutcomeLogSinks, ProblemAndRecoveryDefaultToTheMainSink) {
    ManualClock manual;
    ManualClock::Scope scope(manual);
    QStringList lines;
    // No problem or recovery sink is given, so the failure line and the recovery line both reach
    // lines.
    OutcomeLog log([&](const QString& l) { lines << l; }, [] { return QStringLiteral("P"); },
                   QStringLiteral("snapshot upload"));
    log.fail(QStringLiteral("HTTP 500"));
    log.ok(10, 1ms);
    EXPECT_EQ(lines.size(), 2);
}

TEST(OutcomeLogFormat, FormatDuration) {
    // Milliseconds are truncated (59 999 gives 59s), and zero lower units are dropped ("1m",
    // "1h"). Hour values show minutes but not seconds, so 90 061 000 ms (25h1m1s) prints as
    // "25h1m" and hours never roll into days.
    const std::pair<qint64, const char*> rows[] = {
        {0, "0s"},           {59'999, "59s"},       {60'000, "1m"},
        {125'000, "2m5s"},   {3'599'000, "59m59s"}, {3'600'000, "1h"},
        {3'660'000, "1h1m"}, {8'100'000, "2h15m"},  {90'061'000, "25h1m"},
    };
    for (const auto& [ms, text] : rows)
        EXPECT_EQ(OutcomeLog::formatDuration(Duration(ms)), QString::fromUtf8(text)) << ms;
}
