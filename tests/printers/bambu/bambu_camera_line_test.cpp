/*
 * Checks three pieces of camera scheduling: model names choosing between RTSP and the
 * chamber-image path with its port, BambuCameraLine granting one holder per printer address in
 * queue order with a cool-down between holders, and BambuCameraCaptureSemaphore limiting how many
 * printers grab at once. Holder and grab coroutines are started without being awaited, run until
 * they block, and write what happened to a log; the tests end them through OneShot signals while a
 * ManualClock advances virtual time, and then compare the logs against exact timings.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include <memory>

#include "core/manual_clock.h"
#include "core/one_shot.h"
#include "printers/bambu/bambu_camera_capture_semaphore.h"
#include "printers/bambu/bambu_camera_line.h"
#include "printers/bambu/bambu_camera_model.h"
#include "support/coro_test.h"

namespace {

TEST(BambuCameraModelTest, PicksTheCameraPathByModel) {
    struct Case {
        std::optional<QString> model;
        bool rtsp;
    };
    // Empty, blank and unknown names take the chamber path; matching ignores case and surrounding
    // spaces.
    const Case cases[] = {
        {std::nullopt, false},
        {QString(), false},
        {QStringLiteral("  "), false},
        {QStringLiteral("P1S"), false},
        {QStringLiteral("A1"), false},
        {QStringLiteral("A1 mini"), false},
        {QStringLiteral("C11"), false},
        {QStringLiteral("Mystery 9000"), false},
        {QStringLiteral("BL-P001"), true},
        {QStringLiteral(" bl-p002 "), true},
        {QStringLiteral("C13"), true},
        {QStringLiteral("N7"), true},
        {QStringLiteral("o1c2"), true},
        {QStringLiteral("H2D"), true},
        {QStringLiteral("X2D"), true},
        {QStringLiteral("P2S"), true},
        {QStringLiteral("X1 Carbon"), true},
        {QStringLiteral("Bambu Lab X1-Carbon"), true},
        {QStringLiteral("Bambu Lab H_2D"), true},
        {QStringLiteral("x1e"), true},
    };
    for (const Case& c : cases) {
        const QString shown = c.model.value_or(QStringLiteral("<none>"));
        EXPECT_EQ(BambuCameraModel::supportsRtsp(c.model), c.rtsp) << shown.toStdString();
        EXPECT_EQ(BambuCameraModel::isChamberImageModel(c.model), !c.rtsp) << shown.toStdString();
        // RTSP models use port 322, all others port 6000.
        EXPECT_EQ(BambuCameraModel::cameraPort(c.model), c.rtsp ? 322 : 6000) << shown.toStdString();
    }
}

// Holders of camera lines on a manual clock; each logs when it got the line (virtual ms since the
// test began) or gave up, and holds the line until its release signal.
class BambuCameraLineTest : public testing::Test {
protected:
    struct Holder {
        std::shared_ptr<OneShot<void>> release = std::make_shared<OneShot<void>>();
    };

    static QCoro::Task<void> hold(BambuCameraLine* line, QString host, QString purpose,
                                  std::optional<Duration> maxWait, QString name, QStringList* log,
                                  qint64 origin, std::shared_ptr<OneShot<void>> release) {
        try {
            // The hold lasts until the coroutine ends, after the release signal; a wait longer
            // than maxWait throws CameraLineBusy, which is logged with its message and the virtual
            // time.
            BambuCameraLine::Hold held = co_await line->acquire(host, purpose, maxWait);
            log->append(QStringLiteral("%1 got %2").arg(name).arg(appClock().monotonicMs() - origin));
            co_await release->wait();
        } catch (const CameraLineBusy& busy) {
            log->append(QStringLiteral("%1 %2 at %3")
                            .arg(name, busy.message())
                            .arg(appClock().monotonicMs() - origin));
        }
    }

    std::shared_ptr<OneShot<void>> start(const QString& name, const QString& purpose,
                                         std::optional<Duration> maxWait = std::nullopt,
                                         const QString& host = QStringLiteral("10.0.0.5")) {
        auto release = std::make_shared<OneShot<void>>();
        // The task starts at once; processEvents lets it run to its first wait before the next
        // holder queues, so the queue order matches the call order.
        hold(&line, host, purpose, maxWait, name, &log, origin, release);
        processEvents();
        return release;
    }
    void advance(Duration d) { advanceWithEvents(manual, d); }

    ManualClock manual;
    ManualClock::Scope scope{manual};
    // Captured when the fixture is built, so logged times count from the start of the test.
    qint64 origin = manual.monotonicMs();
    BambuCameraLine line;
    QStringList log;
};

// Trace: live gets the line at 0 and gives it up at 2000; snap gets it 1500 ms later at 3500 and
// gives it up at 4000; other gets it 1500 ms later at 5500.
TEST_F(BambuCameraLineTest, HoldersTakeTurnsWithACoolDownBetween) {
    auto live = start(QStringLiteral("live"), QStringLiteral("live view"));
    auto snap = start(QStringLiteral("snap"), QStringLiteral("snapshot"), Duration(10000));
    auto other = start(QStringLiteral("other"), QStringLiteral("snapshot"));
    EXPECT_EQ(line.holder(QStringLiteral("10.0.0.5")), QStringLiteral("live view"));
    advance(Duration(2000));
    live->complete();
    processEvents();
    advance(Duration(2000));
    snap->complete();
    processEvents();
    advance(Duration(3000));
    EXPECT_EQ(log, (QStringList{"live got 0", "snap got 3500", "other got 5500"}));
    EXPECT_EQ(line.holder(QStringLiteral("10.0.0.5")), QStringLiteral("snapshot"));
    other->complete();
    processEvents();
    EXPECT_EQ(line.holder(QStringLiteral("10.0.0.5")), std::nullopt);
}

// snap gives up at 10000 after waiting its 10 s; later, queued behind it, keeps waiting; live
// gives up the line at 12000, and later gets it after the 1500 ms cool-down, at 13500.
TEST_F(BambuCameraLineTest, AWaitThatRunsOutIsBusyAndKeepsTheQueueInOrder) {
    auto live = start(QStringLiteral("live"), QStringLiteral("live view"));
    auto snap = start(QStringLiteral("snap"), QStringLiteral("snapshot"), Duration(10000));
    auto later = start(QStringLiteral("later"), QStringLiteral("snapshot"));
    advance(Duration(12000));
    // The one behind the snapshot that gave up still waits for the live view, then gets the line.
    EXPECT_EQ(log, (QStringList{"live got 0", "snap camera connection busy (live view) at 10000"}));
    live->complete();
    processEvents();
    advance(Duration(2000));
    EXPECT_EQ(log, (QStringList{"live got 0", "snap camera connection busy (live view) at 10000",
                                "later got 13500"}));
    later->complete();
    snap->complete();
}

// Lines are kept per address, so b gets its line at once even though a holds another one.
TEST_F(BambuCameraLineTest, PrintersOfOtherAddressesDoNotWait) {
    auto a =
        start(QStringLiteral("a"), QStringLiteral("live view"), std::nullopt, QStringLiteral("10.0.0.5"));
    auto b =
        start(QStringLiteral("b"), QStringLiteral("snapshot"), Duration(1000), QStringLiteral("10.0.0.6"));
    EXPECT_EQ(log, (QStringList{"a got 0", "b got 0"}));
    a->complete();
    b->complete();
    processEvents();
}

// Grabs on a manual clock that count how many run at once.
class BambuCameraCaptureSemaphoreTest : public testing::Test {
protected:
    static QCoro::Task<void> grab(BambuCameraCaptureSemaphore* semaphore, QString printerId, int* running,
                                  int* peak, QStringList* order, std::shared_ptr<OneShot<void>> release) {
        // The slot is held until the coroutine ends, after the release signal; running and peak
        // count the grabs that hold a slot at the same time.
        BambuCameraCaptureSemaphore::Slot slot = co_await semaphore->acquire(printerId);
        order->append(printerId);
        *peak = std::max(*peak, ++*running);
        co_await release->wait();
        --*running;
    }

    // `printers` printers each ask for a grab; every grab takes 2 s. Returns the peak.
    int runGrabs(int printers) {
        // Grabs are started in index order; each release is looked up by the number after the
        // 8-character "printer-" prefix.
        std::vector<std::shared_ptr<OneShot<void>>> releases;
        for (int i = 0; i < printers; ++i) {
            releases.push_back(std::make_shared<OneShot<void>>());
            grab(&semaphore, QStringLiteral("printer-%1").arg(i), &running, &peak, &order, releases.back());
        }
        processEvents();
        // Release the running grabs, oldest first, until all are through.
        for (int round = 0; round < printers; ++round) {
            // Each round lets 2 s of virtual time pass and then releases every grab that has
            // started so far.
            advanceWithEvents(manual, Duration(2000));
            for (int i = 0; i < order.size(); ++i)
                releases[order[i].mid(8).toInt()]->complete();
            processEvents();
            // Stops once every printer has run and none is still running.
            if (running == 0 && order.size() == printers)
                break;
        }
        return peak;
    }

    ManualClock manual;
    ManualClock::Scope scope{manual};
    BambuCameraCaptureSemaphore semaphore;
    int running = 0;
    int peak = 0;
    QStringList order;
};

TEST(BambuCameraCaptureLimitTest, GrowsWithTheActivePrinters) {
    // The expected limits match one slot per five active printers, rounded up, never below 1 or
    // above 8.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {5, 1}, {6, 2}, {12, 3}, {35, 7}, {36, 8}, {200, 8}};
    for (const auto& [printers, limit] : cases)
        EXPECT_EQ(BambuCameraCaptureSemaphore::limitFor(printers), limit) << printers;
}

TEST_F(BambuCameraCaptureSemaphoreTest, TwelvePrintersRunThreeGrabsAtOnceInTheOrderAsked) {
    // With 12 printers the limit is 3, and slots are given in the order asked.
    EXPECT_EQ(runGrabs(12), 3);
    EXPECT_EQ(order.size(), 12);
    for (int i = 0; i < order.size(); ++i)
        EXPECT_EQ(order[i], QStringLiteral("printer-%1").arg(i));
    EXPECT_EQ(semaphore.running(), 0);
    EXPECT_EQ(semaphore.waiting(), 0);
}

TEST_F(BambuCameraCaptureSemaphoreTest, FewPrintersGrabOneAtATime) {
    EXPECT_EQ(runGrabs(5), 1);
    EXPECT_EQ(order.size(), 5);
}

TEST_F(BambuCameraCaptureSemaphoreTest, ManyPrintersAreCappedAtEight) {
    EXPECT_EQ(runGrabs(40), 8);
    EXPECT_EQ(order.size(), 40);
}

TEST_F(BambuCameraCaptureSemaphoreTest, PrintersSilentForTwoMinutesNoLongerCount) {
    EXPECT_EQ(runGrabs(12), 3);
    // 125 s passes with no grabs, more than two minutes, so the 12 printers from the first run no
    // longer count; two printers alone are held to one grab at a time.
    advanceWithEvents(manual, Duration(125000), Duration(5000));
    peak = 0;
    order.clear();
    EXPECT_EQ(runGrabs(2), 1);
}

} // namespace
