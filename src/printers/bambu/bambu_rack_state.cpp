/*
 * Tracks the nozzle rack's last reported source and target ids and picks the nozzle in use from
 * them. update only overwrites a value with a changed, readable one.
 */
#include "printers/bambu/bambu_rack_state.h"

#include "printers/bambu/bambu_printer_snapshot.h"

std::optional<int> BambuRackState::liveNozzleId() const {
    // For example, tarId 18 with srcId 3 gives 18, while tarId 5 with srcId 3 gives 3.
    if (tarId && *tarId >= 16 && *tarId <= 21)
        return tarId;
    return srcId;
}

// Returns false, leaving both ids untouched, unless the report holds an object at
// "print"."device"."nozzle".
bool BambuRackState::update(const Json& report) {
    if (!report.is_object())
        return false;
    auto print = report.find("print");
    if (print == report.end() || !print->is_object())
        return false;
    auto device = print->find("device");
    if (device == print->end() || !device->is_object())
        return false;
    auto nozzle = device->find("nozzle");
    if (nozzle == device->end() || !nozzle->is_object())
        return false;
    bool changed = false;
    auto take = [&](const char* key, std::optional<int>& slot) {
        auto it = nozzle->find(key);
        if (it == nozzle->end())
            return;
        auto v = BambuValues::readInt(*it);
        // A missing, unreadable, out-of-range or unchanged value leaves the slot and does not
        // count as a change. Once known, an id is never cleared back to unknown.
        if (!v || *v > INT32_MAX || *v < INT32_MIN || slot == static_cast<int>(*v))
            return;
        slot = static_cast<int>(*v);
        changed = true;
    };
    take("src_id", srcId);
    take("tar_id", tarId);
    return changed;
}
