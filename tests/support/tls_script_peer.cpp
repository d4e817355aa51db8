/*
 * Runs a Python TLS server script as a child process, with a certificate and key made afresh in
 * _dir on each start() and the access code sent on its standard input. Each line the script writes
 * to standard output is parsed as JSON; only objects are kept, as events. Output arrives through
 * readyReadStandardOutput, so events() and count() process pending events first, and waitForEvent
 * relies on waitUntil spinning the loop. start() returns only after a "ready" event, and stop()
 * closes standard input and reads the last output before dropping the process.
 */
#include "support/tls_script_peer.h"

#include <stdexcept>

#include "support/coro_test.h"
#include "support/mosquitto_broker.h"
#include "support/test_tools.h"

TlsScriptPeer::TlsScriptPeer(QString script, QString name, Options options)
    : _script(std::move(script)), _name(std::move(name)), _options(std::move(options)) {
    // An empty address is filled from MosquittoBroker::freeLoopbackAddress, given the configured
    // port.
    if (_options.address.isEmpty())
        _options.address = MosquittoBroker::freeLoopbackAddress(_options.port);
}

TlsScriptPeer::~TlsScriptPeer() {
    stop();
}

void TlsScriptPeer::start() {
    const QString key = _dir.filePath(QStringLiteral("key.pem"));
    const QString cert = _dir.filePath(QStringLiteral("cert.pem"));
    test_tools::makeSelfSignedCertificate(key, cert);
    _process = std::make_unique<QProcess>();
    // Standard error goes straight to the test's own standard error; only standard output is
    // parsed as events.
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(_process.get(), &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    QStringList args{_script,
                     QStringLiteral("--host"),
                     _options.address,
                     QStringLiteral("--port"),
                     QString::number(_options.port),
                     QStringLiteral("--cert"),
                     cert,
                     QStringLiteral("--key"),
                     key};
    args << _options.scenario;
    _process->start(QStringLiteral("/usr/bin/python3"), args);
    if (!_process->waitForStarted(5000))
        throw std::runtime_error(toStd(_name) + " did not start");
    // The access code goes to the script as its first line of input, not on the command line.
    _process->write(_options.accessCode.toUtf8() + '\n');
    if (!waitForEvent(QStringLiteral("ready"), 1, 10000))
        throw std::runtime_error(toStd(_name) + " did not become ready");
}

void TlsScriptPeer::stop() {
    if (!_process)
        return;
    _process->closeWriteChannel();
    // Closing standard input first lets the script end on its own; it is killed only if it has not
    // exited after 2 s.
    if (!_process->waitForFinished(2000)) {
        _process->kill();
        _process->waitForFinished(2000);
    }
    // A last read before the process is dropped keeps events written just before exit.
    readOutput();
    _process.reset();
}

void TlsScriptPeer::readOutput() {
    if (!_process)
        return;
    _buffer += _process->readAllStandardOutput();
    qsizetype nl;
    // Only complete lines are parsed; a partial line stays in _buffer until its newline arrives.
    while ((nl = _buffer.indexOf('\n')) >= 0) {
        Json event = parseJsonOrDiscarded(_buffer.left(nl));
        _buffer.remove(0, nl + 1);
        if (event.is_object())
            _events.push_back(std::move(event));
    }
}

std::vector<Json> TlsScriptPeer::events() {
    processEvents();
    return _events;
}

int TlsScriptPeer::count(const QString& event) {
    const std::string n = event.toStdString();
    int seen = 0;
    for (const Json& e : events())
        seen += e.value("event", "") == n ? 1 : 0;
    return seen;
}

bool TlsScriptPeer::waitForEvent(const QString& name, int count, int timeoutMs) {
    const std::string n = name.toStdString();
    return waitUntil(
        [&] {
            int seen = 0;
            for (const Json& e : _events)
                if (e.value("event", "") == n)
                    ++seen;
            return seen >= count;
        },
        timeoutMs);
}
