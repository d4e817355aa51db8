#pragma once

#include <QProcess>
#include <QString>

#include "core/json.h"

class FakeOstrelCloud;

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
