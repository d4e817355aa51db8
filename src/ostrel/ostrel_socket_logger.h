#pragma once

#include <QString>

#include "core/json.h"

// The socket-traffic recorder of the hub and the client. It is kept as a hook for diagnosing
// the cloud protocol and records nothing: the lines that matter go to AppLogger.
class OstrelSocketLogger {
public:
    static constexpr const char* source = "ostrel_socket_log";

    void sent(const QString& event, const Json& payload) {
        Q_UNUSED(event);
        Q_UNUSED(payload);
    }
    void received(const QString& event, const Json& payload) {
        Q_UNUSED(event);
        Q_UNUSED(payload);
    }
};
