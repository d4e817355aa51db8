#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/one_shot.h"
#include "printers/elegoo/elegoo_canvas.h"
#include "printers/elegoo/elegoo_cc2_snapshot.h"

class MqttConnection;

// Keeps the MQTT link to a Centauri Carbon 2 in LAN Only Mode (its own broker on port 1883, user
// "elegoo", the access code as password): logs in, registers as a client of the printer, sends
// numbered requests, merges the printer's status pushes into one status and hands out snapshots.
// After a lost connection it reconnects with a back-off (2, 4, … 60 s).
//
// The printer serves only a few clients: the client holds at most one MQTT connection, tears the
// old one down before opening another and closes it on disconnect(). connect() and
// requestAndWait() raise; everything else logs and carries on. A message that is not a JSON
// object, or whose values have the wrong shape, is dropped with a debug line.
class ElegooCc2Client {
public:
    static constexpr quint16 defaultPort = 1883;
    // Tool number → Canvas tray, in order.
    using SlotMap = QList<std::pair<int, int>>;

    struct Callbacks {
        std::function<QString()> logLabel;
        std::function<void(const ElegooCc2Snapshot&)> onSnapshot;
        std::function<void(const QString&)> onModelDetected;
        std::function<void(const QString&)> onFirmwareDetected;
    };
    struct Timing {
        Duration connect = Duration(10000);
        Duration registration = Duration(10000);
        Duration ping = Duration(10000);
        Duration refresh = Duration(20000);
        Duration firstBackoff = Duration(2000);
        Duration maxBackoff = Duration(60000);
        // A message this recent keeps the printer reachable while the link is down.
        Duration lanWindow = Duration(180000);
    };

    ElegooCc2Client(QString host, QString serial, QString accessCode, Callbacks callbacks, Timing timing,
                    quint16 port = defaultPort);
    ElegooCc2Client(QString host, QString serial, QString accessCode, Callbacks callbacks)
        : ElegooCc2Client(std::move(host), std::move(serial), std::move(accessCode), std::move(callbacks),
                          Timing()) {}
    ~ElegooCc2Client();
    ElegooCc2Client(const ElegooCc2Client&) = delete;
    ElegooCc2Client& operator=(const ElegooCc2Client&) = delete;

    // Opens a connection (login and registration); raises ElegooCc2AccessCodeRejected when the
    // printer refuses the access code, RorediError for every other failure. Schedules no retry.
    QCoro::Task<void> connect();
    void disconnect();

    // Logged in and registered.
    bool isConnected() const;
    // Connected, or a message arrived less than `lanWindow` ago.
    bool isLanConnected() const;

    void request(int method, const Json& params = Json::object());
    // The answer's "result" object; raises "The printer is not connected" or, after `timeout`,
    // "The printer did not answer method <method>".
    QCoro::Task<Json> requestAndWait(int method, Json params, Duration timeout);
    // Raises unless the printer answered with error_code 0.
    QCoro::Task<void> startPrint(QString fileName, SlotMap slotMap);
    void pause() { request(1021); }
    void stop() { request(1022); }
    void resume() { request(1023); }
    void requestStateRefresh() { request(1002); }
    void enableCamera();
    // Reads the Canvas now (5 s); none when the answer holds none. Raises like requestAndWait.
    QCoro::Task<std::optional<ElegooCanvas>> readCanvas();
    void markCompletionAcknowledged();

    std::optional<ElegooCc2Snapshot> effectiveSnapshot() const;
    const std::optional<ElegooCanvas>& canvas() const { return _canvas; }
    const std::optional<QString>& firmware() const { return _firmware; }
    bool accessCodeRejected() const { return _accessCodeRejected; }

    // Handles one MQTT message (the connection's messages come here).
    void handleMessage(const QString& topic, const QByteArray& payload);

    static Json startPrintParams(const QString& fileName, const SlotMap& slotMap);
    // Text as the printer reads it: one byte per character, characters above 255 as two bytes
    // (high byte first); and bytes as it writes them, one character per byte.
    static QByteArray encodeText(const QString& text);
    static QString decodeBytes(const QByteArray& bytes);

private:
    QString _label() const;
    static QString _genId(const QString& prefix);
    QCoro::Task<void> _openSession();
    QCoro::Task<void> _reconnect();
    void _teardownClient();
    void _onConnectionLost(quint64 session);
    void _scheduleReconnect();
    void _setAccessCodeRejected(bool rejected);
    void _publish(const Json& message, const QString& topic = QString());
    void _handleObject(const QString& topic, const Json& message);
    void _handleAttributes(const Json& result);
    void _logRawState(const Json& merged);

    QString _host;
    quint16 _port;
    QString _serial;
    QString _accessCode;
    Callbacks _callbacks;
    Timing _timing;

    MqttConnection* _connection = nullptr;
    quint64 _session = 0;
    quint64 _sessionCounter = 0;
    bool _registered = false;
    QString _clientId;
    QString _requestId;
    std::shared_ptr<OneShot<void>> _registration;
    qint64 _nextRequestId = 1;
    QMap<qint64, std::shared_ptr<OneShot<Json>>> _pending;
    Timer _pingTimer;
    Timer _refreshTimer;
    Timer _reconnectTimer;
    Duration _backoff;
    bool _disposed = false;
    Json _merged = Json::object();
    std::optional<ElegooCc2Snapshot> _latest;
    std::optional<Duration> _lastMessageAt;
    std::optional<QString> _firmware;
    std::optional<QString> _model;
    bool _accessCodeRejected = false;
    std::optional<ElegooCanvas> _canvas;
    bool _witnessedPrinting = false;
    bool _completionAcknowledged = false;
    bool _completionPending = false;
    QString _lastRawState;
    Lifetime _sessionLifetime;
    Lifetime _lifetime;
};
