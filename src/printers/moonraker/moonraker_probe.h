#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/clock.h"
#include "printers/moonraker/moonraker_identity.h"

struct MoonrakerProbeResult {
    std::optional<MoonrakerIdentity> identity;
    // Moonraker answered but refused the API key (or its absence).
    bool unauthorized = false;

    bool operator==(const MoonrakerProbeResult&) const = default;
};

// Asks a host whether Moonraker answers on port 7125 and who the printer is.
class MoonrakerProbe {
public:
    static constexpr Duration defaultTimeout = std::chrono::seconds(3);

    // None when nothing Moonraker-like answered (time-out, connection failure, HTTP error, or an
    // answer that is not Moonraker's); `unauthorized` when it refused the request; otherwise the
    // identity, absent when the printer gave nothing to derive a serial from.
    static QCoro::Task<std::optional<MoonrakerProbeResult>> probe(QString host, QString apiKey = {},
                                                                  Duration timeout = defaultTimeout);
};
