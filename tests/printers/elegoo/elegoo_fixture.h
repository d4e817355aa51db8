#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "support/coro_test.h"
#include "support/fake_elegoo_printers.h"
#include "support/pending_task.h"

inline const QString kElegooCode = QStringLiteral("Cc2-Code-8842");

// The fake Elegoo printers on loopback with virtual time for the bridge's timers. No log line may
// hold the access code.
struct ElegooFixture : testing::Test {
    FakeElegooPrinters peer;
    ManualClock manual;
    std::unique_ptr<ManualClock::Scope> scope;
    QTemporaryDir dir;

    void SetUp() override {
        QString error;
        ASSERT_TRUE(peer.start(&error)) << error.toStdString();
        scope = std::make_unique<ManualClock::Scope>(manual);
        AppLogger::instance().clear();
    }

    void TearDown() override {
        scope.reset();
        for (const QString& line : AppLogger::instance().entries())
            EXPECT_FALSE(line.contains(kElegooCode)) << "logged: " << line.toStdString();
    }

    // Processes events (and moves virtual time on by `step` each round) until `done` holds.
    bool until(const std::function<bool()>& done, Duration step = Duration(0), int realMs = 15000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > realMs)
                return false;
            processEvents(10);
            if (step.count() > 0)
                manual.advance(step);
        }
        return true;
    }

    // Runs `task` to its end, moving virtual time on in small steps while it waits.
    template <typename T> T finish(QCoro::Task<T> task, Duration step = Duration(100)) {
        if constexpr (std::is_void_v<T>) {
            finish(asValue(std::move(task)), step);
        } else {
            auto pending = startTask(std::move(task));
            for (int i = 0; i < 5000 && !pending.done(); ++i) {
                processEvents(10);
                if (!pending.done())
                    manual.advance(step);
            }
            if (!pending.done())
                throw RorediError(QStringLiteral("the task did not finish"));
            return pending.value();
        }
    }

    static QCoro::Task<int> asValue(QCoro::Task<void> task) {
        co_await task;
        co_return 0;
    }

    static QStringList logLines(const QString& part) {
        QStringList found;
        for (const QString& line : AppLogger::instance().entries())
            if (line.contains(part))
                found << line;
        return found;
    }

    // The SDCP commands a printer received, in order.
    QList<int> commands(const QString& printer) {
        QList<int> list;
        for (const Json& r : peer.recordsOf(QStringLiteral("cmd"), printer))
            list << r.value("cmd", -1);
        return list;
    }
};
