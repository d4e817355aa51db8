#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "core/printer_type.h"

// Checks an address and credential before a Prusa printer is added: resolves the authentication
// mode, reads the identity and waits for one good status poll. Never raises; every failure is
// logged and gives none.
class PrusaConnectionTest {
public:
    static constexpr Duration pollPause = Duration(250);
    static constexpr Duration pollLimit = Duration(12000);

    static QCoro::Task<std::optional<PrusaAuthMode>> verify(QString host, QString accessCredential,
                                                            QString prusaUsername);
};
