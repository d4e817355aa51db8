#pragma once

#include <QString>

#include "printers/moonraker/moonraker_probe.h"

// A host where Moonraker answered, with what its probe found there.
struct MoonrakerHost {
    QString address;
    MoonrakerProbeResult probe;

    bool operator==(const MoonrakerHost&) const = default;
};
