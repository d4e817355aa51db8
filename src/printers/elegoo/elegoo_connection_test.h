#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"

// The check run before a Centauri Carbon is added: opens the SDCP control connection, asks for
// the printer's attributes once and closes again. Never raises.
class ElegooConnectionTest {
public:
    static constexpr Duration defaultLimit = Duration(8000);

    // None when the printer answered, else a text for the user.
    static QCoro::Task<std::optional<QString>> verifyFailureReason(QString host, quint16 port = 3030,
                                                                   Duration limit = defaultLimit);
};
