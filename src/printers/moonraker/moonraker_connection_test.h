#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "printers/moonraker/moonraker_identity.h"

// Identifies a Klipper printer before it is added: either a failure text for the user or the
// identity (its serial becomes the printer's LAN serial).
struct MoonrakerConnectionResult {
    std::optional<QString> failure;
    std::optional<MoonrakerIdentity> identity;
};

class MoonrakerConnectionTest {
public:
    static constexpr Duration probeTimeout = std::chrono::seconds(6);

    static QCoro::Task<MoonrakerConnectionResult> identify(QString apiKey, QString host);
};
