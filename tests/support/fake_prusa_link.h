#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>

#include "core/json.h"

// Runs the fake PrusaLink (tests/peers/prusalink/prusalink.py) and talks to it over its
// stdin/stdout line protocol. Each printer listens on its own loopback address; everything the
// peer reports (requests, uploads, job changes, leaked secrets) is kept in order.
class FakePrusaLink : public QObject {
    Q_OBJECT
public:
    explicit FakePrusaLink(QObject* parent = nullptr);
    ~FakePrusaLink() override;

    bool start(QString* error = nullptr);
    void stop();

    // Adds a printer (see the peer's README for the keys of `spec`; "id" is required) on a free
    // loopback address and the port of `spec` (80 when none), and returns its "address[:port]"
    // (no port when it is 80).
    QString addPrinter(Json spec);
    // Changes a printer: {"state": ..., "statusCode": ..., "job": ..., "camera": ..., ...}.
    void set(const QString& id, Json changes);
    // {"state", "job", "files"} of a printer.
    Json get(const QString& id);
    Json command(Json cmd, int timeoutMs = 10000);

    const QList<Json>& records() const { return _records; }
    // Waits until every report the peer wrote so far has been read. (A request's report is written
    // before its answer is sent, so after a sync the records hold every request answered so far.)
    void sync();
    // Records of `type`, for one printer when `printer` is given (after a sync).
    QList<Json> recordsOf(const QString& type, const QString& printer = QString());
    // "METHOD /path status" of every request of a printer, in order (after a sync).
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
