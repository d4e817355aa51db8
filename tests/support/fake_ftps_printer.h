#pragma once

#include <QString>
#include <QStringList>

#include <vector>

#include "core/json.h"
#include "support/tls_script_peer.h"

// The scriptable FTP server with implicit TLS of tests/peers/bambu-printer/ftps_fake.py, for the
// replies a real server will not give on demand: a refused login or file, 426 after STOR, a
// multi-line greeting, a PASV reply naming another address, a server that says nothing. Listens
// on a free loopback address and port 990 (or the given port).
class FakeFtpsPrinter {
public:
    struct Options {
        QString address;
        quint16 port = 990;
        QString accessCode = QStringLiteral("12345678");
        // ftps_fake.py options, e.g. {"--stor", "426-match"}.
        QStringList scenario;
    };

    explicit FakeFtpsPrinter(Options options);

    // Starts the server and waits until it listens; raises std::runtime_error.
    void start() { _peer.start(); }

    QString address() const { return _peer.address(); }
    quint16 port() const { return _peer.port(); }
    // Every event the server wrote (connect, command, stored, closed, …), oldest first.
    std::vector<Json> events() { return _peer.events(); }
    // The command lines received, in order ("PASS ****" for the password).
    QStringList commands();
    bool waitForEvent(const QString& name, int count = 1, int timeoutMs = 5000) {
        return _peer.waitForEvent(name, count, timeoutMs);
    }

private:
    TlsScriptPeer _peer;
};
