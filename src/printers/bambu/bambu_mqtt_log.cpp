/*
 * Applies the TLS settings shared by Bambu connections and forwards a connection's message and
 * lost-connection signals to plain callbacks, dropping the topic and the loss reason.
 */
#include "printers/bambu/bambu_mqtt_log.h"

void configureBambuTls(MqttConnectOptions& options) {
    options.tls = true;
    options.acceptAnyCertificate = true;
}

void wireBambuMqttCallbacks(MqttConnection* connection, QObject* context,
                            std::function<void(const QByteArray&)> onMessage, std::function<void()> onLost) {
    // Both handlers are bound to `context`, so Qt drops them when that object is destroyed.
    QObject::connect(connection, &MqttConnection::messageReceived, context,
                     [onMessage = std::move(onMessage)](const QString&, const QByteArray& payload) {
                         onMessage(payload);
                     });
    QObject::connect(connection, &MqttConnection::connectionLost, context,
                     [onLost = std::move(onLost)](const QString&) { onLost(); });
}
