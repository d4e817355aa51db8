/*
 * Runs the control connection's life cycle. connect() starts a liveness timer and opens the
 * socket, and _adopt wires the socket's signals and starts the keep-alive and idle-poll timers.
 * Any failure goes through _onDisconnected, which tears the socket down and schedules a reconnect
 * with doubling back-off. _disposed, which disconnect() and the destructor set, stops every path
 * that would reconnect. Reachability is judged from the time of the last frame, apart from the
 * socket.
 */
#include "printers/elegoo/elegoo_sdcp_client.h"

#include <QWebSocket>

#include <algorithm>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "printers/elegoo/elegoo_sdcp_socket.h"

ElegooSdcpClient::ElegooSdcpClient(QString host, quint16 port, Callbacks callbacks, Timing timing)
    : _host(std::move(host)), _port(port), _callbacks(std::move(callbacks)), _timing(timing),
      _backoff(timing.firstBackoff) {}

ElegooSdcpClient::~ElegooSdcpClient() {
    // Set first so that disconnect signals raised while the socket is discarded do not schedule a
    // reconnect.
    _disposed = true;
    _reconnectTimer.reset();
    _livenessTimer.reset();
    _teardown();
}

QString ElegooSdcpClient::_label() const {
    return _callbacks.logLabel ? _callbacks.logLabel() : _host;
}

// --- connection -------------------------------------------------------------------------------

QCoro::Task<void> ElegooSdcpClient::connect() {
    _disposed = false;
    // This timer runs from connect() to disconnect() across reconnects, so liveness and
    // reachability are still checked while no socket is open.
    _livenessTimer = appClock().periodic(_timing.keepAlive, [this] { _livenessTick(); });
    co_await _openSocket();
}

void ElegooSdcpClient::disconnect() {
    _disposed = true;
    _reconnectTimer.reset();
    _livenessTimer.reset();
    // Cmd 64 goes out before the socket is closed, and only when one is open.
    if (_socket)
        sendCommand(64);
    _teardown();
}

QCoro::Task<void> ElegooSdcpClient::_openSocket() {
    // Keeps at most one socket open or opening; a second call while one is pending returns at
    // once.
    if (_disposed || _socket || _connecting)
        co_return;
    _connecting = true;
    auto alive = _lifetime.guard();
    const QUrl url = ElegooSdcpSocket::controlUrl(_host, _port);
    QWebSocket* socket = nullptr;
    QString error;
    try {
        socket = co_await ElegooSdcpSocket::open(
            url, _timing.connectTimeout,
            QStringLiteral("no answer within %1 s").arg(_timing.connectTimeout.count() / 1000));
    } catch (const std::exception& e) {
        error = errorText(e);
    }
    // The client was destroyed during the await: the new socket is handed to discard and no member
    // is touched.
    if (!alive) {
        ElegooSdcpSocket::discard(socket);
        co_return;
    }
    _connecting = false;
    // disconnect() ran during the await, so the socket is not adopted.
    if (_disposed) {
        ElegooSdcpSocket::discard(socket);
        co_return;
    }
    if (!socket) {
        appLog().warn(QStringLiteral("Elegoo SDCP connect failed %1: %2").arg(_label(), error));
        _scheduleReconnect();
        co_return;
    }
    _adopt(socket);
}

void ElegooSdcpClient::_adopt(QWebSocket* socket) {
    _socket = socket;
    _connectedAt = appClock().monotonic();
    _backoff = _timing.firstBackoff;
    appLog().info(QStringLiteral("Elegoo SDCP connected %1 (%2)")
                      .arg(_label(), ElegooSdcpSocket::controlUrl(_host, _port).toString()));
    // Each signal connection uses the socket as its context object, so the handlers are removed
    // when the socket is destroyed.
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [this](const QString& text) { _onFrame(&text); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket,
                     [this](const QByteArray&) { _onFrame(nullptr); });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
        _onDisconnected(QStringLiteral("closed (%1)").arg(static_cast<int>(socket->closeCode())));
    });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket,
                     [this, socket](QAbstractSocket::SocketError) {
                         _onDisconnected(QStringLiteral("error: %1").arg(socket->errorString()));
                     });
    _keepAliveTimer = appClock().periodic(_timing.keepAlive, [this] {
        if (_socket)
            _sendText(QStringLiteral("ping"), QStringLiteral("keepalive failed"));
    });
    _idlePollTimer = appClock().periodic(_timing.idlePoll, [this] {
        // Polls with Cmd 0 every idlePoll unless the latest report says printing.
        if (_socket && !(_latest && _latest->printStatus == ElegooPrinterSnapshot::printing))
            sendCommand(0);
    });
    sendCommand(1);
    // A failed send tears the connection down and nulls _socket, so each following command checks
    // it again.
    if (_socket)
        sendCommand(0);
    if (_socket)
        sendCommand(386, Json{{"Enable", 1}});
}

void ElegooSdcpClient::_sendText(const QString& text, const QString& failurePrefix) {
    QWebSocket* socket = _socket;
    const bool open = socket->state() == QAbstractSocket::ConnectedState;
    const qint64 sent = open ? socket->sendTextMessage(text) : -1;
    if (!open || sent < 0) {
        const QString why =
            socket->errorString().isEmpty() ? QStringLiteral("socket not open") : socket->errorString();
        // A socket that is not open and a failed send both count as a disconnect.
        _onDisconnected(QStringLiteral("%1: %2").arg(failurePrefix, why));
    }
}

void ElegooSdcpClient::sendCommand(int cmd, const Json& data) {
    if (!_socket) {
        appLog().warn(QStringLiteral("Elegoo %1 Cmd %2 dropped — not connected").arg(_label()).arg(cmd));
        return;
    }
    const QByteArray frame = ElegooSdcpSocket::commandFrame(cmd, data, ElegooSdcpSocket::newRequestId());
    _sendText(QString::fromUtf8(frame), QStringLiteral("send failed"));
}

void ElegooSdcpClient::startPrint(const QString& printerPath) {
    Json data = Json::object();
    data["Filename"] = toStd(printerPath);
    data["StartLayer"] = 0;
    data["Calibration_switch"] = 0;
    data["PrintPlatformType"] = 0;
    data["Tlp_Switch"] = 0;
    sendCommand(128, data);
}

void ElegooSdcpClient::setTimelapse(bool enable) {
    sendCommand(387, Json{{"Enable", enable ? 1 : 0}});
}

void ElegooSdcpClient::_onDisconnected(const QString& reason) {
    if (_disposed)
        return;
    appLog().warn(QStringLiteral("Elegoo SDCP disconnected %1 — %2").arg(_label(), reason));
    _teardown();
    _scheduleReconnect();
}

void ElegooSdcpClient::_teardown() {
    _keepAliveTimer.reset();
    _idlePollTimer.reset();
    _connectedAt.reset();
    // _socket is nulled before discard runs, so a teardown reached again from inside it finds no
    // socket.
    ElegooSdcpSocket::discard(std::exchange(_socket, nullptr));
}

void ElegooSdcpClient::_scheduleReconnect() {
    if (_disposed)
        return;
    _reconnectTimer = appClock().singleShot(
        _backoff, [this] { spawn(_openSocket(), QStringLiteral("Elegoo SDCP reconnect")); });
    // The wait uses the current value, which then doubles up to maxBackoff: 2, 4, 8, 16, then 32
    // capped to 30 s.
    _backoff = std::min(_backoff * 2, _timing.maxBackoff);
}

// --- liveness and reachability ------------------------------------------------------------------

void ElegooSdcpClient::_livenessTick() {
    if (_socket && _connectedAt) {
        // Silence counts from the later of the connect time and the last frame, so a fresh socket
        // gets a full liveness window.
        const Duration since = std::max(*_connectedAt, _lastFrameAt.value_or(*_connectedAt));
        const Duration silent = appClock().monotonic() - since;
        if (silent >= _timing.liveness)
            _onDisconnected(QStringLiteral("no reply for %1s").arg(silent.count() / 1000));
    }
    _updateReachability();
}

bool ElegooSdcpClient::isLanConnected() const {
    // False until a first frame arrives; with the default 480000 ms, a printer silent for 8
    // minutes reads offline.
    return _lastFrameAt && appClock().monotonic() - *_lastFrameAt < _timing.offlineAfter;
}

void ElegooSdcpClient::_updateReachability() {
    const bool now = isLanConnected();
    // Only a change is logged and reported; since _reachable starts false, the first report comes
    // when frames make it true.
    if (now == _reachable)
        return;
    _reachable = now;
    if (!now)
        appLog().warn(QStringLiteral("Elegoo %1 offline — no frame for %2m")
                          .arg(_label())
                          .arg(_timing.offlineAfter.count() / 60000));
    if (_callbacks.onConnectionChanged)
        _callbacks.onConnectionChanged(now);
}

// --- completion ---------------------------------------------------------------------------------

std::optional<ElegooPrinterSnapshot> ElegooSdcpClient::effectiveSnapshot() const {
    if (!_latest)
        return std::nullopt;
    // With no print seen running, an unknown verdict and a false one both hide the completion;
    // only a true verdict keeps it.
    if (_latest->printStatus == ElegooPrinterSnapshot::completed &&
        (_completionAcknowledged || (!_witnessedPrinting && _historyVerdict != true)))
        return _latest->withPrintStatus(0);
    return _latest;
}

bool ElegooSdcpClient::isCompletionRecent(std::optional<qint64> taskStatus, std::optional<qint64> endTime,
                                          std::optional<qint64> printerNow) {
    // 12 hours in seconds: with endTime 1000 and printer time 44200 the gap is 43200, which counts
    // as recent, while 44201 does not.
    constexpr qint64 window = 12 * 3600;
    if (taskStatus != 1 || !endTime || *endTime <= 0)
        return false;
    const qint64 now = printerNow && *printerNow > 0 ? *printerNow : appClock().now().toSecsSinceEpoch();
    return now - *endTime <= window;
}
