#pragma once

#include <optional>

#include "core/json.h"

// The nozzle rack of printers that have one: the last "src_id" and "tar_id" reported under
// "print"."device"."nozzle".
class BambuRackState {
public:
    std::optional<int> srcId;
    std::optional<int> tarId;

    // The nozzle in use: tarId when it names a rack position (16..21), else srcId.
    std::optional<int> liveNozzleId() const;
    // Reads a report; true when either id changed.
    bool update(const Json& report);
};
