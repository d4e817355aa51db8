#pragma once

#include <QString>
#include <QStringList>

#include <optional>

#include "core/json.h"

// Ostrel Cloud's make names for Prusa printers, and the model guesses made from PrusaLink.
class PrusaOstrelMake {
public:
    // The eight make names the cloud knows.
    static const QStringList& names();
    // The cloud's name for a stored model (a make name, a firmware-style triple or free text).
    static QString toOstrelName(const std::optional<QString>& model);
    static bool isOstrelMakeName(const QString& name);
    // A model guess from a network host name, or none.
    static std::optional<QString> suggestFromHostname(const QString& hostname);
    // The model text to store for a PrusaLink printer, from its info and version objects.
    static std::optional<QString> resolveLanModel(const Json& infoJson, const Json& versionJson);
    // Three dot-separated integers, such as "1.4.0".
    static bool looksLikeFirmwareTriple(const QString& text);
    // The make name of a known triple, or none.
    static std::optional<QString> ostrelNameForFirmwareTriple(const QString& triple);
};
