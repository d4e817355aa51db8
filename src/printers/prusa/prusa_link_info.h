#pragma once

#include <QString>

#include <optional>

// Who a PrusaLink printer is, from /api/v1/info and /api/version.
struct PrusaLinkInfo {
    // Never empty once accepted.
    QString serial;
    std::optional<QString> hostname;
    // The model text to store (see PrusaOstrelMake::resolveLanModel), else the info's printer_type.
    std::optional<QString> printerType;
    std::optional<QString> firmware;
};
