#pragma once

#include <QString>

#include <optional>

#include "core/printer_type.h"

// The family's Ostrel make name for a model text (or the family's default make name when the
// model is absent or blank). Elegoo uses the protocol for its fallback.
QString ostrelMakeNameFor(PrinterType type, const std::optional<QString>& model,
                          std::optional<ElegooProtocol> elegooProtocol = std::nullopt);
