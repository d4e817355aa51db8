#pragma once

#include <QString>

#include <optional>

// Printers with two nozzles (a main right extruder 0 and a deputy left extruder 1).
class BambuDualNozzle {
public:
    // The model text upper-cased with white space, "-" and "_" removed.
    static QString normalizedModel(const QString& model);
    // True for the two-nozzle models; an absent or blank model is not one.
    static bool isDualNozzleModel(const std::optional<QString>& model);
};
