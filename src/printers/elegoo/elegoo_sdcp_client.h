#pragma once

#include <QDateTime>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "printers/elegoo/elegoo_printer_snapshot.h"

class QWebSocket;

// Keeps the one SDCP control connection (JSON text frames over a plain WebSocket) of a Centauri
// Carbon: sends commands, turns status and attribute frames into snapshots, reconnects with a
// back-off (2, 4, 8, 16, 30, 30 … s) and decides whether a finished print it never saw running
// still waits for the operator, by asking the printer's job history.
//
// The printer admits only a few WebSockets: the client never has more than one open or opening,
// and closes it on disconnect(). Nothing raises out of it: failures are logged and lead to a
// reconnect or to nothing; commands sent while disconnected are dropped with a warning.
// A dropped socket alone does not make the printer unreachable; only `offlineAfter` without any
// frame does.
class ElegooSdcpClient {
public:
    static constexpr quint16 defaultPort = 3030;

    struct Callbacks {
        // The printer's label for log lines.
        std::function<QString()> logLabel;
        std::function<void(const ElegooPrinterSnapshot&)> onSnapshot;
        std::function<void(const QString&)> onModelDetected;
        std::function<void(const QString&)> onFirmwareDetected;
        std::function<void(bool reachable)> onConnectionChanged;
    };
    struct Timing {
        Duration keepAlive = Duration(5000);
        Duration liveness = Duration(30000);
        Duration offlineAfter = Duration(480000);
        Duration idlePoll = Duration(10000);
        Duration connectTimeout = Duration(10000);
        Duration firstBackoff = Duration(2000);
        Duration maxBackoff = Duration(30000);
    };

    ElegooSdcpClient(QString host, quint16 port, Callbacks callbacks, Timing timing);
    ElegooSdcpClient(QString host, quint16 port, Callbacks callbacks)
        : ElegooSdcpClient(std::move(host), port, std::move(callbacks), Timing()) {}
    ~ElegooSdcpClient();
    ElegooSdcpClient(const ElegooSdcpClient&) = delete;
    ElegooSdcpClient& operator=(const ElegooSdcpClient&) = delete;

    // Opens the connection unless one is open or opening; completes when that attempt ends. A
    // failed attempt schedules a retry and does not raise.
    QCoro::Task<void> connect();
    // Sends "end the control connection" (Cmd 64) when open and closes the socket; nothing
    // reconnects until connect() is called again.
    void disconnect();

    void sendCommand(int cmd, const Json& data = Json::object());
    void startPrint(const QString& printerPath);
    void pause() { sendCommand(129); }
    void stop() { sendCommand(130); }
    void resume() { sendCommand(131); }
    void setTimelapse(bool enable);
    void requestStateRefresh() { sendCommand(0); }
    // The operator has cleared the plate.
    void markCompletionAcknowledged() { _completionAcknowledged = true; }

    // The snapshot to map: a completion that is acknowledged, or that the bridge never saw
    // running and the history does not show as recent, reads idle. None before the first report.
    std::optional<ElegooPrinterSnapshot> effectiveSnapshot() const;
    const std::optional<ElegooPrinterSnapshot>& latestSnapshot() const { return _latest; }
    // A frame arrived less than `offlineAfter` ago.
    bool isLanConnected() const;
    bool isSocketOpen() const { return _socket != nullptr; }
    std::optional<QDateTime> lastFrameAt() const { return _lastFrameAtWall; }
    const std::optional<QString>& firmware() const { return _firmware; }
    const std::optional<int>& cameraStatus() const { return _cameraStatus; }

    // A finished job (TaskStatus 1) with an end time at most 12 hours before the printer's clock
    // (or the local clock when the printer's is unknown); a future end time counts as recent.
    static bool isCompletionRecent(std::optional<qint64> taskStatus, std::optional<qint64> endTime,
                                   std::optional<qint64> printerNow);

private:
    QString _label() const;
    QCoro::Task<void> _openSocket();
    void _adopt(QWebSocket* socket);
    void _onFrame(const QString* text);
    void _handleFrame(const Json& frame);
    void _handleStatus(const Json& status);
    void _handleAttributes(const Json& attributes);
    void _handleHistory(qint64 cmd, const Json& payload);
    void _finishProbe(bool verdict, const QString& reason);
    void _onDisconnected(const QString& reason);
    void _teardown();
    void _scheduleReconnect();
    void _livenessTick();
    void _updateReachability();
    void _sendText(const QString& text, const QString& failurePrefix);

    QString _host;
    quint16 _port;
    Callbacks _callbacks;
    Timing _timing;

    QWebSocket* _socket = nullptr;
    Timer _keepAliveTimer;
    Timer _idlePollTimer;
    Timer _reconnectTimer;
    Timer _livenessTimer;
    Duration _backoff;
    bool _disposed = false;
    bool _connecting = false;
    std::optional<Duration> _connectedAt;
    std::optional<Duration> _lastFrameAt;
    std::optional<QDateTime> _lastFrameAtWall;
    bool _reachable = false;
    std::optional<ElegooPrinterSnapshot> _latest;
    std::optional<QString> _firmware;
    std::optional<QString> _machineName;
    std::optional<int> _cameraStatus;
    std::optional<qint64> _printerNow;
    bool _witnessedPrinting = false;
    bool _completionAcknowledged = false;
    std::optional<bool> _historyVerdict;
    bool _historyProbeInFlight = false;
    Lifetime _lifetime;
};
