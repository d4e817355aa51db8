/*
 * Judges only the shape of the text: its trimmed length, a few refused prefixes, and ASCII letters
 * and digits.
 */
#include "core/bambu_lan_serial.h"

#include <QStringList>

bool looksLikeBambuLanSerial(const QString& text) {
    const QString serial = text.trimmed();
    if (serial.size() < 12 || serial.size() > 20)
        return false;
    static const QStringList foreignPrefixes = {QStringLiteral("BMBU"), QStringLiteral("BRV"),
                                                QStringLiteral("PRSA"), QStringLiteral("PB")};
    for (const QString& prefix : foreignPrefixes) {
        if (serial.startsWith(prefix, Qt::CaseInsensitive))
            return false;
    }
    // Each UTF-16 code unit is checked against ASCII ranges, so accented letters fail.
    for (const QChar c : serial) {
        const char16_t u = c.unicode();
        const bool asciiAlnum =
            (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
        if (!asciiAlnum)
            return false;
    }
    return true;
}
