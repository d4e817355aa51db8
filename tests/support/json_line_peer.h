#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

#include "core/json.h"
#include "support/json_line_reader.h"

// A test peer (a Python script unless setProgram says otherwise) driven over its stdin/stdout line protocol:
// it writes {"type":"ready"} when it listens, answers each command (which carries "ackId") with
// {"type":"ack","id":...}, reports everything else as records of its own "type", and exits when its stdin
// closes. The fakes of PrusaLink, Moonraker and the Elegoo printers are such peers.
class JsonLinePeer : public QObject {
    Q_OBJECT
public:
    // `name` appears in error texts ("fake Moonraker did not start: ...").
    JsonLinePeer(QString name, QString script, QObject* parent = nullptr);
    ~JsonLinePeer() override;

    // Runs the peer through `launcher` (for example {"ip", "netns", "exec", NS}); call before start().
    void runThrough(QStringList launcher) { _launcher = std::move(launcher); }
    bool start(QString* error = nullptr);
    void stop();
    // Sends one command and waits for its acknowledgement; raises when none comes in time.
    Json command(Json cmd, int timeoutMs = 10000);

    const QList<Json>& records() const { return _reader.records(); }
    // Waits until every report the peer wrote so far has been read. (A request's report is written
    // before its answer is sent, so after a sync the records hold every request answered so far.)
    void sync();
    // Records of `type`, for one printer when `printer` is given (after a sync).
    QList<Json> recordsOf(const QString& type, const QString& printer = QString());
    void clearRecords() { _reader.records().clear(); }
    bool waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs = 10000);

    qint64 processId() const { return _process.processId(); }

protected:
    const QString& name() const { return _name; }
    // The interpreter that runs the script (/usr/bin/python3 unless set).
    void setProgram(QString program) { _program = std::move(program); }

private:
    void readLines();

    QString _name;
    QString _script;
    QStringList _launcher;
    QString _program = QStringLiteral("/usr/bin/python3");
    QProcess _process;
    JsonLineReader _reader{"ackId"};
    bool _ready = false;
};
