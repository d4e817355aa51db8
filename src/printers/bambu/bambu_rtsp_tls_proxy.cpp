/*
 * Owns a loopback listening socket and the one-time tokens that admit clients to it. issueUrl
 * starts the server on demand and returns a local URL carrying a fresh random token; each accepted
 * socket becomes a BambuRtspProxyConnection whose relay uses up a token through _claimToken.
 * Connections stay in a set until they report finished() and are then deleted later; stop()
 * deletes them all, forgets every token and closes the server.
 */
#include "printers/bambu/bambu_rtsp_tls_proxy.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/app_logger.h"
#include "platform/system_io_error.h"
#include "printers/bambu/bambu_rtsp_proxy_connection.h"

BambuRtspTlsProxy::BambuRtspTlsProxy(QString host, int port, QString accessCode, QString logLabel,
                                     QObject* parent)
    : QObject(parent), _host(std::move(host)), _port(port), _accessCode(std::move(accessCode)),
      _logLabel(std::move(logLabel)) {}

BambuRtspTlsProxy::~BambuRtspTlsProxy() {
    stop();
}

bool BambuRtspTlsProxy::isRunning() const {
    return _server && _server->isListening();
}

quint16 BambuRtspTlsProxy::localPort() const {
    return isRunning() ? _server->serverPort() : 0;
}

quint16 BambuRtspTlsProxy::start() {
    // Repeated calls reuse the running server and its port.
    if (isRunning())
        return _server->serverPort();
    auto server = std::make_unique<QTcpServer>();
    // Port 0 lets the system choose a free loopback port; a failure raises SystemIoError.
    if (!server->listen(QHostAddress::LocalHost, 0))
        throw SystemIoError::fromServer(QStringLiteral("RTSP TLS proxy"), *server);
    connect(server.get(), &QTcpServer::newConnection, this, &BambuRtspTlsProxy::_accept);
    // Stored only after listen succeeds, so isRunning stays false after a failure.
    _server = std::move(server);
    const QString prefix = _logLabel.isEmpty() ? QString() : _logLabel + QLatin1Char(' ');
    appLog().debug(prefix + QStringLiteral("RTSP TLS proxy listening 127.0.0.1:%1 → %2:%3")
                                .arg(_server->serverPort())
                                .arg(_host)
                                .arg(_port));
    return _server->serverPort();
}

void BambuRtspTlsProxy::stop() {
    // The set is moved out before deleting, and each connection is detached first so its
    // finished() cannot reach _connectionDone.
    auto connections = std::move(_connections);
    _connections.clear();
    for (BambuRtspProxyConnection* connection : connections) {
        connection->disconnect(this);
        delete connection;
    }
    _tokens.clear();
    if (_server) {
        _server->close();
        _server.reset();
    }
}

QString BambuRtspTlsProxy::issueUrl(const QString& path) {
    const quint16 port = start();
    QByteArray raw(16, Qt::Uninitialized);
    // 16 random bytes are filled as four 32-bit words and hex-encoded into the 32 lowercase digits
    // the relay's token pattern expects.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), raw.size() / 4);
    const QByteArray token = raw.toHex();
    const Duration now = appClock().monotonic();
    // Expired tokens are pruned on each issue, so unclaimed ones do not pile up.
    std::erase_if(_tokens, [now](const auto& entry) { return now - entry.second >= tokenLifetime; });
    _tokens[token] = now;
    // The relay finds the token only when `path` is empty or starts with '/'.
    return QStringLiteral("rtsp://127.0.0.1:%1/%2%3").arg(port).arg(QString::fromLatin1(token), path);
}

bool BambuRtspTlsProxy::_claimToken(const QByteArray& token) {
    auto it = _tokens.find(token);
    if (it == _tokens.end())
        return false;
    const bool live = appClock().monotonic() - it->second < tokenLifetime;
    // The token is erased whether it is live or expired, so each can be claimed at most once.
    _tokens.erase(it);
    return live;
}

void BambuRtspTlsProxy::_accept() {
    // Drains every pending connection for one signal, checking `_server` again on each pass.
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket* client = _server->nextPendingConnection();
        // Each connection gets the server's current port so its relay matches URLs issued for this
        // server.
        BambuRtspRelay::Target target{_host, _port, _server->serverPort(), _accessCode.toUtf8()};
        auto* connection = new BambuRtspProxyConnection(
            client, std::move(target), [this](const QByteArray& token) { return _claimToken(token); },
            _logLabel);
        _connections.insert(connection);
        connect(connection, &BambuRtspProxyConnection::finished, this,
                [this, connection] { _connectionDone(connection); });
        connection->begin();
    }
}

void BambuRtspTlsProxy::_connectionDone(BambuRtspProxyConnection* connection) {
    // Only connections still in the set are deleted, so one already removed by stop() is not
    // deleted twice; deleteLater waits until the finished() emission has returned.
    if (_connections.erase(connection) > 0)
        connection->deleteLater();
}
