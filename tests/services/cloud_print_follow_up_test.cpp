/*
 * Drives CloudPrintFollowUp through scripted sequences of send, cancel, wait and status-report
 * steps, and checks the actions it returns and the status codes it leaves on each report. Helper
 * functions build the expected actions and the input steps. The table test replays each case on a
 * fresh follow-up with a millisecond clock that starts at 1,000,000. A second test checks the
 * follow-up's queries (job id, pending, started, grace end) along one job's life.
 */
#include <gtest/gtest.h>

#include "services/cloud_print_follow_up.h"

namespace {

using Action = CloudPrintFollowUp::Action;
using Kind = Action::Kind;

// Each action holds a kind, a job id, a reason and two optional values. Only completed sets those
// values, 600 and 1234, which equal the printSeconds and filamentUsed that every report step puts
// in its state.
Action dismiss() {
    return {Kind::dismissTerminalState, {}, {}, std::nullopt, std::nullopt};
}
Action cleanUp() {
    return {Kind::cleanUpFinishedJobFile, {}, {}, std::nullopt, std::nullopt};
}
Action completed(const char* job) {
    return {Kind::reportCompleted, QString::fromUtf8(job), {}, 600, 1234};
}
Action abandon(const char* job, const char* reason) {
    return {Kind::abandon, QString::fromUtf8(job), QString::fromUtf8(reason), std::nullopt, std::nullopt};
}
Action superseded(const char* job) {
    return {Kind::reportSuperseded, QString::fromUtf8(job), QStringLiteral("superseded"), std::nullopt,
            std::nullopt};
}
Action stopJob(const char* job) {
    return {Kind::stopPrinterJob, QString::fromUtf8(job), QStringLiteral("cancel"), std::nullopt,
            std::nullopt};
}

// One input to the follow-up.
struct Step {
    // print stands for a send that starts and finishes at once; sendStart and sendDone split it so
    // a cancel can fall in between.
    enum class Op { print, sendStart, sendDone, sendFail, cancel, report, wait } op;
    int code = 0;
    const char* job = nullptr;
    Duration wait{};
};
Step print(const char* job) {
    return {Step::Op::print, 0, job};
}
Step sendStart(const char* job) {
    return {Step::Op::sendStart, 0, job};
}
Step sendDone() {
    return {Step::Op::sendDone};
}
Step sendFail() {
    return {Step::Op::sendFail};
}
Step cancel() {
    return {Step::Op::cancel};
}
// The optional job id is the one the printer itself reports, as when a job was started before a
// restart.
Step report(int code, const char* printerJob = nullptr) {
    return {Step::Op::report, code, printerJob};
}
Step wait(Duration d) {
    return {Step::Op::wait, 0, nullptr, d};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Every action of the whole sequence, in order.
    std::vector<Action> actions;
    // The status each report shows after the follow-up, in order.
    std::vector<int> shown;
};

// Prints each action as kind number, job id and reason, so a mismatch shows the whole sequence.
std::string describe(const std::vector<Action>& actions) {
    std::string text;
    for (const Action& a : actions)
        text +=
            std::to_string(int(a.kind)) + ":" + a.jobId.toStdString() + ":" + a.reason.toStdString() + " ";
    return text;
}

} // namespace

TEST(CloudPrintFollowUp, StatusSequencesGiveTheExpectedActions) {
    const std::vector<Case> cases = {
        {"printing then idle is reported completed once",
         {print("J1"), report(0), report(3), report(0), report(0)},
         {cleanUp(), completed("J1")},
         {2, 3, 0, 0}},
        {"a finish on 15 is reported at once and never again",
         {print("J1"), report(3), report(15), report(15), report(0)},
         {cleanUp(), completed("J1"), cleanUp()},
         {3, 15, 15, 0}},
        {"complete (7) after printing is reported completed",
         {print("J1"), report(3), report(7), report(0)},
         {completed("J1"), cleanUp()},
         {3, 7, 0}},
        {"a refusal before printing is shown idle and abandoned",
         {print("J2"), report(12)},
         {dismiss(), abandon("J2", "rejected-start")},
         {0}},
        {"an error after printing started passes through", {print("J3"), report(3), report(12)}, {}, {3, 12}},
        {"a print that never starts shows Preparing for five minutes, then is abandoned",
         {print("J4"), wait(299s), report(0), wait(1s), report(0), report(0)},
         {abandon("J4", "never-started")},
         {2, 0, 0}},
        {"a failed send is abandoned", {sendStart("J5"), sendFail()}, {abandon("J5", "send-failed")}, {}},
        {"a cancel ends the pending print and its Preparing mask",
         {print("J6"), report(0), cancel(), report(0), print("J7"), report(0)},
         {},
         {2, 0, 2}},
        {"a send that finishes after a cancel stops the job, and it is never reported completed",
         {sendStart("J8"), cancel(), sendDone(), report(3), report(0)},
         {stopJob("J8"), cleanUp()},
         {3, 0}},
        {"a send that fails after a cancel reports nothing more",
         {sendStart("J8"), cancel(), sendFail(), report(0)},
         {},
         {0}},
        {"a canceled running print is not reported completed, whatever the printer says",
         {print("J10"), report(3, "J10"), cancel(), report(0, "J10")},
         {cleanUp()},
         {3, 0}},
        {"a job the printer reports (started before a restart) is reported completed",
         {report(3, "J9"), report(0, "J9")},
         {cleanUp(), completed("J9")},
         {3, 0}},
        {"a job is reported at most once",
         {report(3, "J11"), report(0, "J11"), report(3, "J11"), report(0, "J11")},
         {cleanUp(), completed("J11"), cleanUp()},
         {3, 0, 3, 0}},
        {"a local print without job id is never reported", {report(3), report(0)}, {cleanUp()}, {3, 0}},
        {"a print that never started gives way to the next cloud print and is reported canceled",
         {print("J12"), report(0), print("J13"), report(3), report(0)},
         {superseded("J12"), cleanUp(), completed("J13")},
         {2, 3, 0}},
        {"a started job whose end was never seen gives way once, and the printer's later word on it "
         "reports nothing",
         {print("J14"), report(3, "J14"), print("J15"), report(0, "J14"), print("J16")},
         {superseded("J14"), superseded("J15")},
         {3, 2}},
        {"a finished job still on the plate when the next one is sent is not given up as never started",
         {print("J18"), report(3), report(15), wait(6min), sendStart("J19"), report(15), sendDone(),
          report(15), report(3), report(15)},
         {cleanUp(), completed("J18"), cleanUp(), completed("J19")},
         {3, 15, 15, 2, 3, 15}},
        {"the same job handed over again is still followed, not reported",
         {print("J17"), print("J17"), report(3), report(0)},
         {cleanUp(), completed("J17")},
         {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudPrintFollowUp followUp;
        // The clock is in milliseconds, as startGraceEndsAtMs below confirms. In the never-starts
        // case, 299 s then 1 s brings it exactly to the end of the five-minute grace.
        qint64 now = 1'000'000;
        std::vector<Action> actions;
        std::vector<int> shown;
        const auto add = [&](const CloudPrintFollowUp::Actions& more) {
            actions.insert(actions.end(), more.begin(), more.end());
        };
        for (const Step& step : c.steps) {
            switch (step.op) {
            case Step::Op::print:
                add(followUp.sendStarted(QString::fromUtf8(step.job)));
                add(followUp.sendFinished(now));
                break;
            case Step::Op::sendStart:
                add(followUp.sendStarted(QString::fromUtf8(step.job)));
                break;
            case Step::Op::sendDone:
                add(followUp.sendFinished(now));
                break;
            case Step::Op::sendFail:
                add(followUp.sendFailed());
                break;
            case Step::Op::cancel:
                add(followUp.cancel());
                break;
            case Step::Op::wait:
                // The step's duration is added to the clock by its count, so the case durations
                // are read in milliseconds.
                now += step.wait.count();
                break;
            case Step::Op::report: {
                // A fresh LAN-connected state with the step's code is built for each report, so
                // nothing carries over between reports.
                PrinterRuntimeState state;
                state.lanConnected = true;
                state.ostrelStatusCode = step.code;
                state.printSeconds = 600;
                state.filamentUsed = 1234;
                if (step.job)
                    state.jobId = QString::fromUtf8(step.job);
                add(followUp.report(state, now));
                // report may rewrite the state's code, for example showing a pending job as 2 or a
                // refusal before printing as 0, so the code is recorded after the call.
                shown.push_back(state.ostrelStatusCode);
                break;
            }
            }
        }
        EXPECT_EQ(actions, c.actions) << describe(actions);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(CloudPrintFollowUp, FollowsTheJobFromSendToFinish) {
    CloudPrintFollowUp followUp;
    EXPECT_EQ(followUp.jobId(), std::nullopt);
    followUp.sendStarted(QStringLiteral("J1"));
    EXPECT_EQ(followUp.jobId(), QStringLiteral("J1")) << "followed while it is being sent";
    EXPECT_EQ(followUp.startGraceEndsAtMs(), std::nullopt) << "no grace before the printer took it";
    // The grace ends 300,000 ms after the send finished: 1000 + 300000 = 301000.
    followUp.sendFinished(1000);
    EXPECT_TRUE(followUp.pending());
    EXPECT_EQ(followUp.startGraceEndsAtMs(), 301'000);
    PrinterRuntimeState state;
    state.lanConnected = true;
    state.ostrelStatusCode = 3;
    followUp.report(state, 2000);
    EXPECT_TRUE(followUp.started());
    EXPECT_FALSE(followUp.pending());
    EXPECT_EQ(followUp.startGraceEndsAtMs(), std::nullopt) << "a started job has no grace to end";
    EXPECT_EQ(followUp.jobId(), QStringLiteral("J1"));
    state.ostrelStatusCode = 15;
    // A finish on 15 ends the following regardless of the time passed in.
    followUp.report(state, 0);
    EXPECT_EQ(followUp.jobId(), std::nullopt) << "a reported job is no longer followed";
}
