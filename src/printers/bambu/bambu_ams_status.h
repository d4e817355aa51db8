#pragma once

#include <optional>

#include "core/json.h"

// The AMS units as the cloud's status messages carry them.
class BambuAmsStatus {
public:
    // One object per AMS unit of `amsRoot`["ams"] (id, humidity, temp, info, extruder_id when
    // present, tray list of text values); nothing when there is no unit.
    static std::optional<Json> toOstrelAmsList(const std::optional<Json>& amsRoot);
};
