#include "core/ipv4_text.h"

#include <QStringList>

std::optional<QString> canonicalIPv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    QStringList clean;
    for (const QString& part : parts) {
        // The length cap rejects "0010" even though its value is in range.
        if (part.isEmpty() || part.size() > 3)
            return std::nullopt;
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        const int value = part.toInt();
        if (value > 255)
            return std::nullopt;
        clean << QString::number(value);
    }
    return clean.join(QLatin1Char('.'));
}
