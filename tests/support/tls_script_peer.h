#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "core/json.h"

// A TLS service of a simulated printer played by a Python script on a loopback address: makes a
// self-signed certificate, runs `/usr/bin/python3 SCRIPT --host A --port P --cert C --key K
// SCENARIO...`, hands the script the access code on standard input (never in the argument list)
// and keeps the JSON events ({"event": ...}) it writes, one a line.
class TlsScriptPeer {
public:
    struct Options {
        // Empty: a free 127.x.y.z address of its own.
        QString address;
        quint16 port = 0;
        QString accessCode;
        // The script's own options.
        QStringList scenario;
    };

    // `name` appears in the errors ("fake FTPS printer did not start").
    TlsScriptPeer(QString script, QString name, Options options);
    ~TlsScriptPeer();

    // Starts the script and waits for its "ready" event; raises std::runtime_error.
    void start();
    // Ends the script (its port is closed afterwards); keeps the events.
    void stop();

    QString address() const { return _options.address; }
    quint16 port() const { return _options.port; }
    // Every event written so far, oldest first.
    std::vector<Json> events();
    int count(const QString& event);
    bool waitForEvent(const QString& name, int count = 1, int timeoutMs = 5000);

private:
    void readOutput();

    QString _script;
    QString _name;
    Options _options;
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    QByteArray _buffer;
    std::vector<Json> _events;
};
