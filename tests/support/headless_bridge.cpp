/*
 * Starts the real program headless against a seeded file store and the fake cloud, then answers,
 * from the events the fake cloud recorded, whether a status code or a completed job was reported.
 * Both checks fetch `cloud.events` afresh on each look. The status check keeps polling through
 * waitUntil until its timeout, while the job check looks once and returns at once.
 */
#include "support/headless_bridge.h"

#include <QFile>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/fake_ostrel_cloud.h"

void startHeadlessBridge(QProcess& bridge, QString& output, const QString& dataDir, const Json& printer,
                         const QString& cloudUrl) {
    // The printer list goes in as JSON text: the one-element array is dumped to a string inside
    // the settings object, and the credentials are stored as a string too.
    QFile file(dataDir + QStringLiteral("/settings.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(dumpJson(Json{{"configured_printers", Json::array({printer}).dump()},
                             {"ostrel_credentials", R"({"email":"a@b.c","pin":"1"})"}}));
    file.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ROREDI_STORE"), QStringLiteral("file"));
    env.insert(QStringLiteral("ROREDI_DATA_DIR"), dataDir);
    env.insert(QStringLiteral("ROREDI_STATUS_SERVER"), cloudUrl);
    // Port 0 lets the LAN server take whatever port is free.
    env.insert(QStringLiteral("ROREDI_LAN_PORT"), QStringLiteral("0"));
    // AddressSanitizer's leak report is switched off for the child, so leaks at exit do not change
    // its exit status.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    bridge.setProcessEnvironment(env);
    bridge.setProcessChannelMode(QProcess::MergedChannels);
    // The lambda captures `bridge` and `output` by reference, so both must outlive the process, as
    // the fixture's members do.
    QObject::connect(&bridge, &QProcess::readyReadStandardOutput,
                     [&bridge, &output] { output += QString::fromUtf8(bridge.readAllStandardOutput()); });
    bridge.start(QStringLiteral(ROREDI_BRIDGE_BINARY), {QStringLiteral("--headless")});
    ASSERT_TRUE(bridge.waitForStarted(10000));
}

bool waitForCloudStatus(FakeOstrelCloud& cloud, int code, int after, int timeoutMs) {
    return waitUntil(
        [&] {
            // Records before index `after` are skipped, so a caller can pass a count it saw
            // earlier and wait only for newer events. A payload without "status" reads as -1 and
            // never matches a real code.
            const auto list = cloud.events(QStringLiteral("status"));
            for (qsizetype i = after; i < list.size(); ++i)
                if (cloudPayload(list[i]).value("status", -1) == code)
                    return true;
            return false;
        },
        timeoutMs);
}

bool cloudJobCompleted(FakeOstrelCloud& cloud, Json* job) {
    // Only the first completed job is handed out; `job` is left untouched when none is found.
    for (const Json& j : cloud.events(QStringLiteral("job")))
        if (cloudPayload(j).value("state", "") == "completed") {
            *job = cloudPayload(j);
            return true;
        }
    return false;
}
