#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>
#include <optional>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "core/roredi_error.h"
#include "support/coro_test.h"
#include "support/pending_task.h"

// A fake printer peer `Peer` (a JsonLinePeer) on loopback with virtual time for the bridge's
// timers and a temporary folder. After each test the peer must not have reported a leaked secret
// ("leak" records), and no log line may hold `secret`.
template <typename Peer> struct PeerClockFixture : testing::Test {
    Peer peer;
    ManualClock manual;
    std::unique_ptr<ManualClock::Scope> scope;
    QTemporaryDir dir;

    explicit PeerClockFixture(QString secret) : _secret(std::move(secret)) {}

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
            EXPECT_FALSE(line.contains(_secret)) << "logged: " << line.toStdString();
    }

    // Runs `task` to its end, moving virtual time on by `step` after each round of `roundMs` of
    // real event processing while it waits (at most `rounds` rounds). Its failure is raised as it
    // was thrown. By default virtual time keeps pace with real time: the peer answers on its own
    // time, and a loaded machine must not turn a slow answer into a time-out. A test that waits
    // through a time-out or a back-off on purpose passes a larger step.
    template <typename T> T finish(QCoro::Task<T> task, std::optional<Duration> step = std::nullopt) {
        if constexpr (std::is_void_v<T>) {
            finish(asValue(std::move(task)), step);
        } else {
            const Duration each = step.value_or(Duration(roundMs));
            auto pending = startTask(std::move(task));
            for (int i = 0; i < rounds && !pending.done(); ++i) {
                processEvents(roundMs);
                if (!pending.done())
                    manual.advance(each);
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

protected:
    int rounds = 3000;
    int roundMs = 20;

private:
    QString _secret;
};
