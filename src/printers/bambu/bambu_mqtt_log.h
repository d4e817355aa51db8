#pragma once

#include <QString>

#include <functional>

#include "net/mqtt_connection.h"

// Connection settings shared by every Bambu printer connection.

// TLS on, and any certificate accepted: printers present a self-signed certificate for their
// LAN address, with no CA or host name to check. Only for printers on the LAN.
void configureBambuTls(MqttConnectOptions& options);

// Connects the connection's signals to the client's handlers (messages and lost connection).
void wireBambuMqttCallbacks(MqttConnection* connection, QObject* context,
                            std::function<void(const QByteArray& payload)> onMessage,
                            std::function<void()> onLost);
