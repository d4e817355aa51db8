#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "support/coro_test.h"
#include "support/fake_prusa_link.h"
#include "support/pending_task.h"

inline const QString kPrusaSecret = QStringLiteral("pl-Secret-4242");

// The fake PrusaLink on loopback with virtual time for the bridge's timers. The peer must never
// report a leaked secret, and no log line may hold the secret.
struct PrusaLinkFixture : testing::Test {
    FakePrusaLink peer;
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
        EXPECT_TRUE(peer.recordsOf(QStringLiteral("leak")).isEmpty())
            << "leak: " << dumpJson(peer.recordsOf(QStringLiteral("leak")).value(0)).toStdString();
        for (const QString& line : AppLogger::instance().entries())
            EXPECT_FALSE(line.contains(kPrusaSecret)) << "logged: " << line.toStdString();
    }

    QString addPrinter(const char* id, const char* auth, Json extra = Json::object()) {
        extra["id"] = id;
        extra["auth"] = auth;
        extra["key"] = toStd(kPrusaSecret);
        return peer.addPrinter(extra);
    }

    // Runs `task` to its end, moving virtual time on in small steps while it waits (slowly enough
    // that a request's five-second limit needs a second of real time to pass). Its failure is
    // raised as it was thrown.
    template <typename T> T finish(QCoro::Task<T> task, Duration step = Duration(100)) {
        if constexpr (std::is_void_v<T>) {
            finish(asValue(std::move(task)), step);
        } else {
            auto pending = startTask(std::move(task));
            for (int i = 0; i < 3000 && !pending.done(); ++i) {
                processEvents(20);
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

    QStringList logLines(const QString& part) const {
        QStringList found;
        for (const QString& line : AppLogger::instance().entries())
            if (line.contains(part))
                found << line;
        return found;
    }
};
