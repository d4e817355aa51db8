/*
 * Stands up a test camera endpoint with three processes. openssl makes a throwaway self-signed
 * certificate in a temporary folder, a python3 script serves RTSP over plain TCP on a free inner
 * port, and socat listens with TLS on the configured address and port and forwards each connection
 * inward. The script's ready and request records arrive as JSON lines through _readServer.
 * closePort and openPort drop and restore only the TLS front while the server keeps running; stop
 * ends both and keeps their stderr for errors.
 */
#include "support/bambu_rtsp_camera.h"

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>

#include <stdexcept>

#include "support/coro_test.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"

namespace {

// Closes stdin and asks the process to terminate, then kills it after 3 s; a process that already
// exited is only released.
void stopProcess(std::unique_ptr<QProcess>& process) {
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->closeWriteChannel();
        process->terminate();
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
    process.reset();
}

} // namespace

BambuRtspCamera::BambuRtspCamera(Options options) : _options(std::move(options)) {
    if (_options.address.isEmpty())
        _options.address = MosquittoBroker::freeLoopbackAddress(_options.port);
}

BambuRtspCamera::~BambuRtspCamera() {
    stop();
}

void BambuRtspCamera::start() {
    stop();
    if (!_dir.isValid())
        throw std::runtime_error("no temporary directory");
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(
        QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=printer"),
         QStringLiteral("-keyout"), _dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
         _dir.filePath(QStringLiteral("cert.pem"))});
    // A timeout or a nonzero exit aborts, with openssl's merged output in the message.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + openssl.readAll().toStdString());

    // The inner port is taken on the same address, which leaves the configured port to socat.
    _innerPort = MosquittoBroker::freePort(_options.address);
    _server = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BAMBU_RTSP_ACCESS_CODE"), _options.accessCode);
    _server->setProcessEnvironment(env);
    QObject::connect(_server.get(), &QProcess::readyReadStandardOutput, [this] { _readServer(); });
    _server->start(QStringLiteral("/usr/bin/python3"),
                   {sourceRoot() + QStringLiteral("/tests/peers/bambu-rtsp/rtsp_camera.py"),
                    QStringLiteral("--host"), _options.address, QStringLiteral("--port"),
                    QString::number(_innerPort), QStringLiteral("--auth"), _options.auth,
                    QStringLiteral("--width"), QString::number(_options.width), QStringLiteral("--height"),
                    QString::number(_options.height), QStringLiteral("--fps"),
                    QString::number(_options.fps)});
    if (!_server->waitForStarted(10000))
        throw std::runtime_error("the RTSP server did not start");
    // Also stops waiting if the script exits, then uses _ready to tell that case apart from
    // success, with stderr in the error.
    if (!waitUntil([this] { return _ready || _server->state() == QProcess::NotRunning; }, 20000) || !_ready)
        throw std::runtime_error("the RTSP server did not get ready: " + errors().toStdString());
    _startTls();
}

void BambuRtspCamera::_startTls() {
    _tls = std::make_unique<QProcess>();
    // fork serves each connection in its own child so clients can overlap, and verify=0 asks for
    // no client certificate.
    _tls->start(QStringLiteral("socat"),
                {QStringLiteral("OPENSSL-LISTEN:%1,bind=%2,reuseaddr,fork,cert=%3,key=%4,verify=0")
                     .arg(_options.port)
                     .arg(_options.address, _dir.filePath(QStringLiteral("cert.pem")),
                          _dir.filePath(QStringLiteral("key.pem"))),
                 QStringLiteral("TCP:%1:%2").arg(_options.address).arg(_innerPort)});
    if (!_tls->waitForStarted(10000))
        throw std::runtime_error("socat did not start");
    QElapsedTimer timer;
    timer.start();
    // Polls with a real TCP connect every 20 ms for up to 10 s, since a started socat may not be
    // listening yet; an early exit throws with its stderr.
    while (timer.elapsed() < 10000) {
        if (_tls->state() != QProcess::Running)
            throw std::runtime_error("socat exited: " + errors().toStdString());
        QTcpSocket probe;
        probe.connectToHost(_options.address, _options.port);
        if (probe.waitForConnected(200)) {
            probe.abort();
            return;
        }
        QThread::msleep(20);
    }
    throw std::runtime_error("socat did not accept connections");
}

void BambuRtspCamera::stop() {
    // The TLS front goes first, and each process's stderr is saved before the process is dropped
    // so errors can still show it.
    closePort();
    if (_server)
        _errors += _server->readAllStandardError();
    stopProcess(_server);
    // Cleared so a later start waits for a fresh ready record.
    _ready = false;
}

void BambuRtspCamera::closePort() {
    if (_tls)
        _errors += _tls->readAllStandardError();
    stopProcess(_tls);
}

void BambuRtspCamera::openPort() {
    // Reopens only when closed, reusing the same certificate and inner server.
    if (!_tls)
        _startTls();
}

void BambuRtspCamera::_readServer() {
    _lines += _server->readAllStandardOutput();
    // Consumes whole lines only; a partial line waits in _lines for more output.
    for (qsizetype nl = _lines.indexOf('\n'); nl >= 0; nl = _lines.indexOf('\n')) {
        Json record = parseJsonOrDiscarded(_lines.left(nl));
        _lines.remove(0, nl + 1);
        if (!record.is_object())
            continue;
        if (record.value("type", "") == "ready")
            _ready = true;
        else if (record.value("type", "") == "request")
            _requests.append(std::move(record));
    }
}

QList<Json> BambuRtspCamera::requests() {
    // Reads pending output directly, so the list is current even if the event loop has not run.
    if (_server)
        _readServer();
    return _requests;
}

QString BambuRtspCamera::errors() {
    if (_server)
        _errors += _server->readAllStandardError();
    if (_tls)
        _errors += _tls->readAllStandardError();
    return QString::fromLocal8Bit(_errors);
}
