#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/one_shot.h"
#include "core/roredi_error.h"

struct mosquitto;
struct ssl_ctx_st;
class SocketWatch;

// The CONNECT packet's protocol: 3.1 ("MQIsdp", level 3) or 3.1.1 ("MQTT", level 4).
enum class MqttProtocolLevel { v31, v311 };

struct MqttConnectOptions {
    QString host;
    quint16 port = 1883;
    QString clientId;
    // Empty user name: no credentials in the CONNECT packet.
    QString username;
    QString password;
    bool tls = false;
    // Skips every certificate check (self-signed printers on the LAN only). Without it the
    // server certificate must chain to the system's trusted roots and match `host`.
    bool acceptAnyCertificate = false;
    bool cleanSession = true;
    std::chrono::seconds keepAlive = std::chrono::seconds(60);
    MqttProtocolLevel protocol = MqttProtocolLevel::v311;
    // The whole attempt (TCP, TLS handshake, CONNACK) must finish within this time.
    Duration connectTimeout = Duration(10000);
};

// A failed connect. `connackCode` is the broker's CONNACK return code when the broker answered
// (5: not authorised, 4: bad user name or password), else empty.
class MqttConnectError : public RorediError {
public:
    MqttConnectError(const QString& message, std::optional<int> connackCode)
        : RorediError(message), _connackCode(connackCode) {}
    std::optional<int> connackCode() const { return _connackCode; }

private:
    std::optional<int> _connackCode;
    bool _tcpConnected = false;
};

// One MQTT connection over libmosquitto, driven from the Qt event loop (no libmosquitto thread):
// a socket watch (SocketWatch) feeds loop_read/loop_write, a clock timer runs loop_misc
// (keep-alive).
// Single use: connect once; after the connection ends, create a new object.
//
// Signals are emitted on the event loop outside of libmosquitto's callbacks, so a slot may
// publish, disconnect or delete the connection (deleteLater) freely.
class MqttConnection : public QObject {
    Q_OBJECT
public:
    explicit MqttConnection(QObject* parent = nullptr);
    ~MqttConnection() override;

    // Completes when the broker accepted the connection; raises MqttConnectError otherwise
    // (refused, TLS failure, time-out, closed by disconnectFromBroker or the destructor meanwhile).
    // Resumes from the event loop, never inside disconnectFromBroker or the destructor; a caller
    // re-checks its own lifetime afterwards (the connection itself may be gone by then).
    QCoro::Task<void> connectToBroker(MqttConnectOptions options);

    bool isConnected() const { return _state == State::connected; }
    // The CONNACK return code of this connection, once the broker answered.
    std::optional<int> connackCode() const { return _connackCode; }

    // Queue a SUBSCRIBE; the message id, or -1 when not connected. `subscribed` follows SUBACK.
    int subscribe(const QString& topic, int qos);
    // Queue a PUBLISH at QoS 0 or 1; the message id, or -1 when not connected. `published`
    // follows once a QoS 0 message is sent, or a QoS 1 message is acknowledged (PUBACK).
    int publish(const QString& topic, const QByteArray& payload, int qos, bool retain = false);

    // Sends DISCONNECT (when connected) and closes the socket. Never reported as a lost
    // connection; a pending connectToBroker fails. Safe to call in any state.
    void disconnectFromBroker();

signals:
    void messageReceived(const QString& topic, const QByteArray& payload);
    void subscribed(int mid);
    void published(int mid);
    // The connection ended without disconnectFromBroker (broker gone, keep-alive, error).
    void connectionLost(const QString& reason);

private:
    enum class State { idle, connecting, connected, closed };
    struct Callbacks;
    struct Message {
        QString topic;
        QByteArray payload;
    };

    bool _tcpReady();
    void _onReadable();
    void _onWritable();
    void _onMisc();
    void _afterLoop(int rc);
    void _rearmWrite();
    void _failConnect(const QString& message, std::optional<int> code);
    void _endSession(const QString& reason);
    void _closeSocket();

    State _state = State::idle;
    mosquitto* _mosq = nullptr;
    ssl_ctx_st* _sslCtx = nullptr;
    std::unique_ptr<SocketWatch> _watch;
    Timer _miscTimer;
    // The pending connectToBroker: settled once by CONNACK, a failure, disconnectFromBroker or
    // the destructor; its deadline is the connect time-out.
    std::shared_ptr<OneShot<void>> _wait;
    std::optional<int> _connackCode;
    bool _tcpConnected = false;

    // Filled by libmosquitto's callbacks, handled after the loop call returns.
    std::optional<int> _pendingConnack;
    std::optional<int> _pendingDisconnect;
    std::vector<Message> _inbox;
    std::vector<int> _subAcks;
    std::vector<int> _pubAcks;
};
