#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Ostrel Cloud's make names for Snapmaker printers: only the U1 is known.
class SnapmakerOstrelMake {
public:
    static const QStringList& names();
    // "Snapmaker U1" for every model.
    static QString toOstrelName(const std::optional<QString>& model);
    static bool isOstrelMakeName(const QString& name);
};
