#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>

#include <functional>

#include "core/json.h"

// Runs the fake Elegoo printers (tests/peers/elegoo/elegoo_printers.py) and talks to them over
// their stdin/stdout line protocol. Each printer gets its own free loopback address so it can use
// the real ports; every report (commands, chunks, uploads, jobs, connection counts) is kept in order.
class FakeElegooPrinters : public QObject {
    Q_OBJECT
public:
    explicit FakeElegooPrinters(QObject* parent = nullptr);
    ~FakeElegooPrinters() override;

    bool start(QString* error = nullptr);
    void stop();

    // Adds a printer (`spec` needs "id" and "kind": "sdcp", "cc2" or "files") on a free loopback
    // address where all its ports are free; returns that address.
    QString addPrinter(Json spec);
    void set(const QString& id, Json changes);
    // The printer's state: "files", "connections" ({kind: {"open","max","total"}}), ...
    Json get(const QString& id);
    Json command(Json cmd, int timeoutMs = 20000);
    // {"open", "max", "total"} of one kind of connection ("ws", "camera", "mqtt", "http").
    Json connections(const QString& id, const QString& kind);

    void sync();
    QList<Json> recordsOf(const QString& type, const QString& printer = QString());
    bool waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs = 10000);
    void clearRecords() { _records.clear(); }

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
