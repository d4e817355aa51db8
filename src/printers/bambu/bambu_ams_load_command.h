#pragma once

#include <QString>

#include <optional>

// The custom command "AMS_LOAD_<n>" (tray n, counted from 0) or "AMS_LOAD_<a>_<b>" (AMS unit a,
// tray b, both counted from 1), read against the printer's AMS units of four trays each.
class BambuAmsLoadCommand {
public:
    // The tray number to load (unit × 4 + tray, from 0); none for another command or a tray the
    // printer does not have (tray 1..4, unit 1..amsUnits).
    static std::optional<int> parse(const QString& command, int amsUnits);
};
