#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "core/json.h"
#include "reporting_process.h"

// The benchmark's reference peer: python-peer/paho_bridge.py, one paho-mqtt client per printer
// that decodes every report with json.loads and merges it into a dict. Runs Debian's python3 as a
// child process (the access code in its environment) and reads its JSON-line reports; its CPU
// time and RSS are read from /proc, so that they cover the same window as the bridge's.
class PahoBridgePeer {
public:
    PahoBridgePeer();
    ~PahoBridgePeer() { stop(); }

    // Starts the peer and waits until every client has subscribed; false (and `error`) otherwise.
    bool start(const QString& host, quint16 port, const QStringList& serials, const QString& accessCode,
               QString* error, int timeoutMs = 120000);
    // User plus system CPU seconds of the peer process so far; negative when unreadable.
    double cpuSeconds() const;
    // A field of /proc/<pid>/status in KB ("VmRSS:", "VmHWM:"); negative when unreadable.
    qint64 statusKb(const char* field) const;
    // Reports decoded so far (and payloads that were not a JSON object), from the peer itself.
    std::optional<Json> stats(QString* error);
    void stop() { _peer.stop(5000); }

    // bench/bambu_mqtt/python-peer/paho_bridge.py of the source tree (ROREDI_SOURCE_DIR overrides it).
    static QString scriptPath();

private:
    ReportingProcess _peer;
};
