#pragma once

#include <gtest/gtest.h>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "core/json.h"
#include "support/fake_ostrel_cloud.h"

// The real program in headless mode for end-to-end tests: a file store in `dataDir` seeded with
// one printer record and a cloud account, the fake cloud at `cloudUrl`, the LAN MJPEG server on a
// free port. Everything the program prints is appended to `output`.
void startHeadlessBridge(QProcess& bridge, QString& output, const QString& dataDir, const Json& printer,
                         const QString& cloudUrl);

// The payload of an event the fake cloud recorded.
inline Json cloudPayload(const Json& record) {
    return record.value("payload", Json::object());
}

// Waits for a "status" event with this code among the cloud's records after the first `after`.
bool waitForCloudStatus(FakeOstrelCloud& cloud, int code, int after = 0, int timeoutMs = 45000);

// The first "job" event's payload with the state "completed" among the cloud's records, in `job`.
bool cloudJobCompleted(FakeOstrelCloud& cloud, Json* job);

// An end-to-end fixture: the real program in headless mode, a seeded file store, the fake Ostrel
// Cloud and a fake printer peer `Peer` (a JsonLinePeer, started before each test; a "leak" record
// it made fails the test). `Base` is the gtest fixture base (testing::Test or TestWithParam<T>).
template <typename Peer, typename Base = testing::Test> struct HeadlessPeerTest : Base {
    QTemporaryDir data;
    QProcess bridge;
    FakeOstrelCloud cloud;
    Peer peer;
    QString output;

    void SetUp() override {
        QString error;
        ASSERT_TRUE(cloud.start(&error)) << error.toStdString();
        ASSERT_TRUE(peer.start(&error)) << error.toStdString();
    }

    void TearDown() override {
        if (bridge.state() != QProcess::NotRunning) {
            bridge.kill();
            bridge.waitForFinished(5000);
        }
        EXPECT_TRUE(peer.recordsOf(QStringLiteral("leak")).isEmpty());
    }

    void startBridge(const Json& printer) {
        startHeadlessBridge(bridge, output, data.path(), printer, cloud.url());
    }

    static Json payloadOf(const Json& record) { return cloudPayload(record); }

    // A "status" event with this code, after `after` records.
    bool waitForStatus(int code, int after = 0, int timeoutMs = 45000) {
        return waitForCloudStatus(cloud, code, after, timeoutMs);
    }

    bool jobCompleted(Json* job) { return cloudJobCompleted(cloud, job); }
};
