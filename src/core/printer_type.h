#pragma once

#include <QString>

#include <array>
#include <optional>

// Printer families, in their fixed order.
enum class PrinterType { bambu, prusa, elegoo, qidi, snapmaker };

inline constexpr std::array<PrinterType, 5> allPrinterTypes = {
    PrinterType::bambu, PrinterType::prusa, PrinterType::elegoo, PrinterType::qidi, PrinterType::snapmaker};

// The value's name as stored ("bambu", "prusa", ...).
QString printerTypeName(PrinterType type);
// The family's display name ("Bambu", "Prusa", "Elegoo", "QIDI", "Snapmaker").
QString printerTypeDisplayName(PrinterType type);
std::optional<PrinterType> printerTypeFromName(const QString& name);

// How an Elegoo printer is driven.
enum class ElegooProtocol { cc1, cc2, moonraker };

QString elegooProtocolWire(ElegooProtocol protocol);
// Trimmed text equal to a wire string gives its protocol; anything else gives none.
std::optional<ElegooProtocol> elegooProtocolFromWire(const QString& text);

// How PrusaLink requests are authenticated, in the order of probing.
enum class PrusaAuthMode { apiKey, digest };

QString prusaAuthModeName(PrusaAuthMode mode);
std::optional<PrusaAuthMode> prusaAuthModeFromName(const QString& name);
