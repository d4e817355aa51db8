/*
 * Runs the fake cloud as a node child process and speaks a line protocol with it. Commands go to
 * its stdin, stamped with an id by the JsonLineReader, and every stdout line is fed to the same
 * reader, which keeps the records and matches acknowledgements. start must come first, since the
 * port arrives only in a "listening" record handled by readLines. The query helpers then filter
 * the kept records by type or event name, and stopping closes stdin and kills the process if it
 * lingers.
 */
#include "support/fake_ostrel_cloud.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include "core/roredi_error.h"
#include "support/coro_test.h"
#include "support/source_root.h"

FakeOstrelCloud::FakeOstrelCloud(QObject* parent) : QObject(parent) {
    // Separate channels keep stderr out of the JSON lines; stderr is read only to explain
    // failures.
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    _process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    connect(&_process, &QProcess::readyReadStandardOutput, this, &FakeOstrelCloud::readLines);
}

FakeOstrelCloud::~FakeOstrelCloud() {
    stop();
}

QString FakeOstrelCloud::scriptPath() {
    return sourceRoot() + QStringLiteral("/tests/peers/ostrel-cloud/server.js");
}

bool FakeOstrelCloud::start(QString* error) {
    const QString script = scriptPath();
    if (!QFileInfo::exists(script)) {
        if (error)
            *error = QStringLiteral("fake cloud script not found: ") + script;
        return false;
    }
    _process.setWorkingDirectory(QFileInfo(script).absolutePath());
    // Port 0 asks for a free port, which the server then reports in its "listening" line.
    _process.start(QStringLiteral("node"),
                   {script, QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--ping-interval"),
                    QString::number(pingIntervalMs), QStringLiteral("--ping-timeout"),
                    QString::number(pingTimeoutMs)});
    if (!_process.waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("node did not start: ") + _process.errorString();
        return false;
    }
    // Waiting stops as soon as the port is known or node exits. An exit before listening fails
    // just as a timeout does, with stderr in the error.
    if (!waitUntil([this] { return _port > 0 || _process.state() == QProcess::NotRunning; }, 15000) ||
        _port <= 0) {
        if (error)
            *error = QStringLiteral("fake cloud did not listen: ") +
                     QString::fromUtf8(_process.readAllStandardError());
        // stop also ends a node that is still running but never listened.
        stop();
        return false;
    }
    return true;
}

void FakeOstrelCloud::stop() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel(); // the peer exits when its stdin closes
    // A peer that ignores the closed stdin gets 3 seconds, then is killed.
    if (!_process.waitForFinished(3000)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

bool FakeOstrelCloud::isRunning() const {
    return _process.state() == QProcess::Running;
}

QString FakeOstrelCloud::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

void FakeOstrelCloud::readLines() {
    // Only a "listening" record is taken here, setting the port; the callback returns false for
    // every other line.
    _reader.feed(_process.readAllStandardOutput(), [this](const Json& record) {
        if (record.value("type", "") != "listening")
            return false;
        _port = record.value("port", 0);
        return true;
    });
}

Json FakeOstrelCloud::command(Json cmd, int timeoutMs) {
    // The id stamped into the command is the one its ack must carry, so the wait matches this
    // command's ack and not another's.
    const int id = _reader.stamp(cmd);
    _process.write(dumpJson(cmd) + '\n');
    std::optional<Json> ack = _reader.waitForAck(id, timeoutMs);
    if (!ack)
        throw RorediError(QStringLiteral("fake cloud did not acknowledge ") + dumpJsonText(cmd) +
                          QStringLiteral(" (stderr: ") + QString::fromUtf8(_process.readAllStandardError()) +
                          QStringLiteral(")"));
    return std::move(*ack);
}

void FakeOstrelCloud::configure(const Json& settings) {
    Json cmd = settings;
    cmd["cmd"] = "config";
    command(cmd);
}

int FakeOstrelCloud::emitTo(const QString& event, const Json& payload, const Json& conn) {
    Json cmd{{"cmd", "emit"}, {"event", toStd(event)}, {"payload", payload}, {"conn", conn}};
    // Returns the ack's "sent" value, or 0 when the ack has none.
    return command(cmd).value("sent", 0);
}

void FakeOstrelCloud::sendWelcome(const QString& challenge, const Json& conn) {
    command(Json{{"cmd", "welcome"}, {"challenge", toStd(challenge)}, {"conn", conn}});
}

void FakeOstrelCloud::drop(const QString& mode, const Json& conn) {
    command(Json{{"cmd", "drop"}, {"mode", toStd(mode)}, {"conn", conn}});
}

void FakeOstrelCloud::addPrinter(const QString& serial, const QString& publicKeyPem) {
    command(Json{{"cmd", "addPrinter"}, {"serial", toStd(serial)}, {"publicKey", toStd(publicKeyPem)}});
}

void FakeOstrelCloud::deletePrinter(const QString& serial) {
    command(Json{{"cmd", "deletePrinter"}, {"serial", toStd(serial)}});
}

QList<Json> FakeOstrelCloud::events(const QString& name) const {
    QList<Json> list;
    const std::string wanted = toStd(name);
    for (const Json& r : _reader.records())
        if (r.value("type", "") == "event" && r.value("event", "") == wanted)
            list.append(r);
    return list;
}

QList<Json> FakeOstrelCloud::uploads() const {
    QList<Json> list;
    for (const Json& r : _reader.records())
        if (r.value("type", "") == "upload")
            list.append(r);
    return list;
}

int FakeOstrelCloud::count(const QString& type) const {
    int n = 0;
    for (const Json& r : _reader.records())
        if (r.value("type", "") == toStd(type))
            ++n;
    return n;
}

bool FakeOstrelCloud::waitForEvents(const QString& name, int n, int timeoutMs) {
    // Recounts the matching events on each check while waitUntil processes events, so records read
    // in between are seen.
    return waitUntil([&] { return events(name).size() >= n; }, timeoutMs);
}

bool FakeOstrelCloud::waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs) {
    return _reader.waitForRecord(match, timeoutMs);
}
