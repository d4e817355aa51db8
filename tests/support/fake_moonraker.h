#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

#include "core/json.h"

// Runs the fake Moonraker (tests/peers/moonraker/moonraker.py) and talks to it over its
// stdin/stdout line protocol. Each printer listens on its own loopback address, port 7125 (and 80
// for a camera on the printer's web server); everything the peer reports (requests, uploads,
// G-code, job changes, leaked secrets) is kept in order.
class FakeMoonraker : public QObject {
    Q_OBJECT
public:
    explicit FakeMoonraker(QObject* parent = nullptr);
    ~FakeMoonraker() override;

    bool start(QString* error = nullptr);
    void stop();

    // Adds a printer (see the peer's README for the keys of `spec`; "id" is required) on a free
    // loopback address and returns that address.
    QString addPrinter(Json spec);
    void set(const QString& id, Json changes);
    Json get(const QString& id);
    // Stops a printer's servers (it no longer answers) or starts them again.
    void setOnline(const QString& id, bool online);
    Json command(Json cmd, int timeoutMs = 10000);

    // Waits until every report the peer wrote so far has been read.
    void sync();
    QList<Json> recordsOf(const QString& type, const QString& printer = QString());
    // "METHOD /path" of every request of a printer, in order (after a sync).
    QStringList requestLog(const QString& printer);
    void clearRecords() { _records.clear(); }
    bool waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs = 10000);

    static QString scriptPath();
    qint64 processId() const { return _process.processId(); }

private:
    void readLines();

    QProcess _process;
    QByteArray _buffer;
    bool _ready = false;
    int _nextId = 1;
    QList<Json> _records;
    QList<Json> _acks;
};
