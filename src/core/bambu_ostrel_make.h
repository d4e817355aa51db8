#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Ostrel Cloud's make names for Bambu Lab printers.
class BambuOstrelMake {
public:
    // The thirteen make names the cloud knows.
    static const QStringList& names();
    // The make name for a model text, a Bambu model code or an Ostrel make name.
    static QString toOstrelName(const std::optional<QString>& model);
    // Whether the trimmed text is one of names().
    static bool isOstrelMakeName(const QString& text);
};
