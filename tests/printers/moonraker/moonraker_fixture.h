#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/app_logger.h"
#include "core/manual_clock.h"
#include "support/coro_test.h"
#include "support/fake_moonraker.h"
#include "support/pending_task.h"

inline const QString kMoonrakerKey = QStringLiteral("mr-Key-7125-secret");

// The fake Moonraker on loopback with virtual time for the bridge's timers. The peer must never
// report a leaked secret, and no log line may hold the API key.
struct MoonrakerFixture : testing::Test {
    FakeMoonraker peer;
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
            EXPECT_FALSE(line.contains(kMoonrakerKey)) << "logged: " << line.toStdString();
    }

    // A printer that wants the API key.
    QString addPrinter(const char* id, Json extra = Json::object()) {
        extra["id"] = id;
        if (!extra.contains("key"))
            extra["key"] = toStd(kMoonrakerKey);
        return peer.addPrinter(extra);
    }

    // A host serving the cloud's print files at http://<address>:7125/files/<name>.
    QString addFileHost(const Json& content) {
        const QString host =
            peer.addPrinter(Json{{"id", "files"}, {"kind", "cloudfiles"}, {"content", content}});
        return QStringLiteral("http://%1:7125/files/").arg(host);
    }

    // Runs `task` to its end, moving virtual time on in small steps while it waits. Its failure is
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

    // Lets real I/O run and virtual time pass until `done` holds (or `limit` of virtual time).
    bool advanceUntil(const std::function<bool()>& done, Duration limit = std::chrono::seconds(30)) {
        for (Duration passed{0}; passed < limit; passed += Duration(100)) {
            if (done())
                return true;
            processEvents(15);
            if (done())
                return true;
            manual.advance(Duration(100));
        }
        return done();
    }

    QStringList logLines(const QString& part) const {
        QStringList found;
        for (const QString& line : AppLogger::instance().entries())
            if (line.contains(part))
                found << line;
        return found;
    }
};
