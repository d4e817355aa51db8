/*
 * Drives one proxied camera session over Qt sockets. begin() wires the local client socket, arms a
 * deadline for the token and reads anything already buffered. Client bytes go into the relay; once
 * the relay opens, _connectPrinter starts a TLS connection, and _flush passes whatever the relay
 * queued to each side, holding printer-bound bytes until the handshake is done. _readPrinter takes
 * printer bytes in chunks while the client backlog stays under its limit and resumes on the
 * client's bytesWritten. _finish runs at most once: it logs according to the relay state, detaches
 * the signals and emits finished().
 */
#include "printers/bambu/bambu_rtsp_proxy_connection.h"

#include <QSslSocket>
#include <QTcpSocket>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "printers/bambu/bambu_rtsp_tls_proxy.h"

namespace {

// The printer is not read further while this much waits to go out to the client.
constexpr qint64 clientBacklogLimit = 1024 * 1024;
// The largest read from the printer in one loop turn, so the backlog check runs between chunks.
constexpr qint64 readChunk = 64 * 1024;

// A remote close is a normal end and is logged without an error text.
bool isPlainEnd(QAbstractSocket::SocketError error) {
    return error == QAbstractSocket::RemoteHostClosedError;
}

} // namespace

BambuRtspProxyConnection::BambuRtspProxyConnection(QTcpSocket* client, BambuRtspRelay::Target target,
                                                   std::function<bool(const QByteArray&)> claimToken,
                                                   QString logLabel)
    : _client(client), _target(target), _relay(std::move(target), std::move(claimToken)),
      _logLabel(std::move(logLabel)) {
    // Parenting the client socket makes this object own it.
    _client->setParent(this);
}

BambuRtspProxyConnection::~BambuRtspProxyConnection() {
    // The deadline is cancelled first so its callback cannot reach a destroyed object, and the
    // signals are detached before the aborts so that sockets closing here do not call back into
    // _finish.
    _deadline.reset();
    _client->disconnect(this);
    _client->abort();
    if (_printer) {
        _printer->disconnect(this);
        _printer->abort();
    }
}

QString BambuRtspProxyConnection::_prefix() const {
    return _logLabel.isEmpty() ? QString() : _logLabel + QLatin1Char(' ');
}

void BambuRtspProxyConnection::begin() {
    connect(_client, &QTcpSocket::readyRead, this, &BambuRtspProxyConnection::_readClient);
    // The client's bytesWritten resumes reading from the printer, which pauses while the client
    // backlog is at clientBacklogLimit.
    connect(_client, &QTcpSocket::bytesWritten, this, &BambuRtspProxyConnection::_readPrinter);
    connect(_client, &QTcpSocket::disconnected, this, [this] { _finish({}); });
    connect(_client, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        _finish(isPlainEnd(error) ? QString() : _client->errorString());
    });
    // A client that never presents its token is not kept waiting for ever.
    _deadline = appClock().singleShot(BambuRtspTlsProxy::connectTimeout, [this] {
        _deadline.reset();
        _finish(QStringLiteral("no request from the local client"));
    });
    // Reads at once, because the client may have sent its request before these signals were
    // connected.
    _readClient();
}

void BambuRtspProxyConnection::_readClient() {
    if (_done)
        return;
    try {
        // The relay throws on input that is not RTSP; the session then ends with the exception's
        // text.
        _relay.fromClient(_client->readAll());
    } catch (const std::exception& e) {
        _finish(errorText(e));
        return;
    }
    if (_relay.state() == BambuRtspRelay::State::Refused) {
        appLog().debug(_prefix() +
                       QStringLiteral("RTSP proxy refused a local connection without a valid token"));
        // The relay's 403 answer goes out before the close, and the printer is never contacted.
        _client->write(_relay.takeToClient());
        _client->disconnectFromHost(); // finished() follows its disconnection
        return;
    }
    // Only the first read that finds the relay Open starts the printer connection; later reads
    // reuse it.
    if (_relay.state() == BambuRtspRelay::State::Open && !_printer)
        _connectPrinter();
    _flush();
}

void BambuRtspProxyConnection::_connectPrinter() {
    _printer = new QSslSocket(this);
    _printer->setPeerVerifyMode(QSslSocket::VerifyNone);
    // A bounded read buffer keeps the printer socket from taking unlimited data while the client
    // is slow, working together with the backlog check in _readPrinter.
    _printer->setReadBufferSize(256 * 1024);
    connect(_printer, &QSslSocket::encrypted, this, [this] {
        // Handshake done: cancel the TLS deadline, send the requests queued while connecting, then
        // drain anything already readable.
        _deadline.reset();
        _printerReady = true;
        _flush();
        _readPrinter();
    });
    connect(_printer, &QSslSocket::readyRead, this, &BambuRtspProxyConnection::_readPrinter);
    connect(_printer, &QSslSocket::disconnected, this, [this] { _finish({}); });
    connect(_printer, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A remote close before the handshake finished still counts as a failure, so the printer
        // socket's error text is logged.
        _finish(isPlainEnd(error) && _printerReady ? QString() : _printer->errorString());
    });
    _deadline = appClock().singleShot(BambuRtspTlsProxy::connectTimeout, [this] {
        _deadline.reset();
        _finish(QStringLiteral("TLS connection timed out"));
    });
    _printer->connectToHostEncrypted(_target.host, static_cast<quint16>(_target.port));
}

void BambuRtspProxyConnection::_readPrinter() {
    if (_done || !_printerReady)
        return;
    try {
        // Stops once the client's unsent bytes reach the limit; with 1 MB queued for the client,
        // reading waits until the client's bytesWritten calls back here.
        while (_printer->bytesAvailable() > 0 && _client->bytesToWrite() < clientBacklogLimit) {
            _relay.fromPrinter(_printer->read(readChunk));
            _flush();
            // Stops once the session has ended while forwarding, so no more bytes reach the relay.
            if (_done)
                return;
        }
    } catch (const std::exception& e) {
        _finish(errorText(e));
    }
}

void BambuRtspProxyConnection::_flush() {
    if (_done)
        return;
    const QByteArray toClient = _relay.takeToClient();
    if (!toClient.isEmpty())
        _client->write(toClient);
    // Printer-bound bytes stay queued in the relay until the TLS handshake completes, and then go
    // out together.
    if (_printerReady) {
        const QByteArray toPrinter = _relay.takeToPrinter();
        if (!toPrinter.isEmpty())
            _printer->write(toPrinter);
    }
}

void BambuRtspProxyConnection::_finish(const QString& failure) {
    if (_done)
        return;
    // Set first, so signals raised during teardown return early and finished() is emitted only
    // once.
    _done = true;
    _deadline.reset();
    const QString where = QStringLiteral("%1:%2").arg(_target.host).arg(_target.port);
    // Only sessions that got past the token check log camera messages; a failure while awaiting
    // the token is logged at debug level, and a refused session or a clean end before the token
    // logs nothing here.
    if (_relay.state() == BambuRtspRelay::State::Open) {
        if (!failure.isEmpty())
            appLog().camera(_prefix() +
                            QStringLiteral("RTSP proxy TLS/session failed %1: %2 (port closed usually "
                                           "means LAN Mode Liveview is off)")
                                .arg(where, failure));
        else if (!_relay.rewroteRequest())
            appLog().camera(_prefix() +
                            QStringLiteral("RTSP proxy session ended without URL rewrite (no DESCRIBE "
                                           "seen — Liveview off or ffmpeg stalled)"));
        if (_relay.authenticationRefused())
            appLog().camera(
                _prefix() +
                QStringLiteral("RTSP proxy: the printer at %1 refused the LAN access code").arg(where));
    } else if (!failure.isEmpty() && _relay.state() == BambuRtspRelay::State::AwaitingToken) {
        appLog().debug(_prefix() + QStringLiteral("RTSP proxy dropped a local connection: %1").arg(failure));
    }
    // The sockets are detached here but aborted only in the destructor, once the proxy deletes
    // this object.
    _client->disconnect(this);
    if (_printer)
        _printer->disconnect(this);
    emit finished();
}
