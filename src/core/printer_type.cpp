/*
 * Maps the printer family, Elegoo protocol and PrusaLink auth mode enums to their stored or wire
 * strings and back. printerTypeFromName and elegooProtocolFromWire compare against the output of
 * the matching name function, so a new enum value round-trips once it has a case there and appears
 * in the list that the parser loops over.
 */
#include "core/printer_type.h"

QString printerTypeName(PrinterType type) {
    switch (type) {
    case PrinterType::bambu:
        return QStringLiteral("bambu");
    case PrinterType::prusa:
        return QStringLiteral("prusa");
    case PrinterType::elegoo:
        return QStringLiteral("elegoo");
    case PrinterType::qidi:
        return QStringLiteral("qidi");
    case PrinterType::snapmaker:
        return QStringLiteral("snapmaker");
    }
    // Reached only for a value outside the listed enumerators, which then gets an empty name.
    return QString();
}

QString printerTypeDisplayName(PrinterType type) {
    switch (type) {
    case PrinterType::bambu:
        return QStringLiteral("Bambu");
    case PrinterType::prusa:
        return QStringLiteral("Prusa");
    case PrinterType::elegoo:
        return QStringLiteral("Elegoo");
    case PrinterType::qidi:
        return QStringLiteral("QIDI");
    case PrinterType::snapmaker:
        return QStringLiteral("Snapmaker");
    }
    return QString();
}

// Matching is exact and case-sensitive, so "Bambu" or " bambu" gives none.
std::optional<PrinterType> printerTypeFromName(const QString& name) {
    for (PrinterType type : allPrinterTypes)
        if (printerTypeName(type) == name)
            return type;
    return std::nullopt;
}

QString elegooProtocolWire(ElegooProtocol protocol) {
    switch (protocol) {
    case ElegooProtocol::cc1:
        return QStringLiteral("elegoo_cc1");
    case ElegooProtocol::cc2:
        return QStringLiteral("elegoo_cc2");
    case ElegooProtocol::moonraker:
        return QStringLiteral("elegoo_moonraker");
    }
    return QString();
}

std::optional<ElegooProtocol> elegooProtocolFromWire(const QString& text) {
    // Unlike printerTypeFromName, surrounding spaces are ignored here.
    const QString trimmed = text.trimmed();
    for (ElegooProtocol p : {ElegooProtocol::cc1, ElegooProtocol::cc2, ElegooProtocol::moonraker})
        if (elegooProtocolWire(p) == trimmed)
            return p;
    return std::nullopt;
}

QString prusaAuthModeName(PrusaAuthMode mode) {
    // Every value other than apiKey is named "digest".
    return mode == PrusaAuthMode::apiKey ? QStringLiteral("apiKey") : QStringLiteral("digest");
}

std::optional<PrusaAuthMode> prusaAuthModeFromName(const QString& name) {
    // Exact and case-sensitive; unknown names give none, which PrinterConfig::fromJson turns into
    // an error.
    if (name == QLatin1String("apiKey"))
        return PrusaAuthMode::apiKey;
    if (name == QLatin1String("digest"))
        return PrusaAuthMode::digest;
    return std::nullopt;
}
