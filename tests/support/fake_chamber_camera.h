#pragma once

#include <QString>
#include <QStringList>

#include <vector>

#include "core/json.h"
#include "support/tls_script_peer.h"

// The chamber-image camera service of a Bambu printer (tests/peers/bambu-printer/chamber_fake.py):
// TLS on the printer's address and port 6000, checks the 80-byte login (user "bblp" and the
// access code) and sends header + JPEG frames, or one of the broken answers of its `--mode`
// (silent, size0, oversized, not-jpeg). A wrong login is closed at once.
class FakeChamberCamera {
public:
    struct Options {
        // Empty: a free 127.x.y.z address of its own (give a simulated printer's address to join it).
        QString address;
        quint16 port = 6000;
        QString accessCode = QStringLiteral("12345678");
        // chamber_fake.py options, e.g. {"--mode", "size0"}.
        QStringList scenario;
    };

    explicit FakeChamberCamera(Options options);

    // Starts the service and waits until it listens; raises std::runtime_error.
    void start() { _peer.start(); }
    // Ends the service (its port is closed afterwards).
    void stop() { _peer.stop(); }

    QString address() const { return _peer.address(); }
    quint16 port() const { return _peer.port(); }
    // Every event written so far (connect, login, frame, closed, …), oldest first.
    std::vector<Json> events() { return _peer.events(); }
    int count(const QString& event) { return _peer.count(event); }
    bool waitForEvent(const QString& name, int count = 1, int timeoutMs = 5000) {
        return _peer.waitForEvent(name, count, timeoutMs);
    }

private:
    TlsScriptPeer _peer;
};
