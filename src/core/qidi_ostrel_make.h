#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Ostrel Cloud's make names for QIDI printers.
class QidiOstrelMake {
public:
    // The eight make names the cloud knows.
    static const QStringList& names();
    // The make name for a model text; "Qidi Q1 Pro" when nothing matches.
    static QString toOstrelName(const std::optional<QString>& model);
    static bool isOstrelMakeName(const QString& name);
};
