#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

#include "core/clock.h"

// The check run when a Centauri Carbon 2 is added or its access code changes: a throw-away
// client logs in and registers (at most 20 s), then disconnects. Never raises.
class ElegooCc2ConnectionTest {
public:
    static constexpr Duration defaultLimit = Duration(20000);

    // None when the printer accepted the access code, else a text for the user.
    static QCoro::Task<std::optional<QString>> verifyFailureReason(QString accessCode, QString host,
                                                                   QString serial, quint16 port = 1883,
                                                                   Duration limit = defaultLimit);
    static QString describeFailure(std::exception_ptr error, const QString& host, quint16 port = 1883);
};
