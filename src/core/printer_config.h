#pragma once

#include <QString>

#include <optional>

#include "core/json.h"
#include "core/printer_type.h"

// The PrusaLink credentials of a printer record.
struct PrusaLinkCredentials {
    QString accessCredential;
    QString prusaUsername = QStringLiteral("maker");
    std::optional<PrusaAuthMode> authMode;

    PrusaLinkCredentials copyWith(PrusaAuthMode mode) const {
        PrusaLinkCredentials c = *this;
        c.authMode = mode;
        return c;
    }
};

// One configured printer, as stored in the printer list.
struct PrinterConfig {
    QString id;
    PrinterType type = PrinterType::bambu;
    QString lanSerial;
    QString ipAddress;
    QString accessCredential;
    std::optional<QString> model;
    std::optional<QString> name;
    std::optional<QString> cloudSerial;
    std::optional<QString> mac;
    bool registered = false;
    std::optional<PrusaAuthMode> prusaAuthMode;
    std::optional<QString> prusaUsername;
    std::optional<ElegooProtocol> elegooProtocol;

    Json toJson() const;
    // Raises RorediError when a required key is missing or not a string, or the family is unknown.
    static PrinterConfig fromJson(const Json& map);

    // The family's value name ("bambu", ...).
    QString mfg() const { return printerTypeName(type); }
    QString registrationMac() const;
    PrusaLinkCredentials prusaCredentials() const;

    // Display values derived from the make names (printer_display.cpp).
    QString displayModel() const;
    QString ostrelPrinterMake() const;
    QString label() const;
    std::optional<QString> modelSubtitle() const;

    bool operator==(const PrinterConfig&) const = default;
};
