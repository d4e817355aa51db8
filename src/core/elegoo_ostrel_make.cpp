/*
 * Maps free-form Elegoo model text to one of the cloud's six make names. A text that already is a
 * listed name passes through unchanged. Otherwise the text is uppercased, stripped of spaces,
 * underscores and hyphens, and searched for model keywords. When neither the text nor its keywords
 * decide, the protocol picks a default. hasCamera runs the same mapping and checks the result.
 */
#include "core/elegoo_ostrel_make.h"

#include <QRegularExpression>

#include "core/make_name_text.h"

namespace {

const QString kCentauriCarbon = QStringLiteral("Elegoo Centauri Carbon");
const QString kCentauriCarbon2 = QStringLiteral("Elegoo Centauri Carbon 2");

QString fallbackFor(std::optional<ElegooProtocol> protocol) {
    // An empty optional compares unequal to every enum value, so nullopt falls through to Centauri
    // Carbon, as does any protocol not tested here.
    if (protocol == ElegooProtocol::cc2)
        return kCentauriCarbon2;
    if (protocol == ElegooProtocol::moonraker)
        return QStringLiteral("Elegoo Neptune 4");
    return kCentauriCarbon;
}

} // namespace

const QStringList& ElegooOstrelMake::names() {
    static const QStringList list = {
        kCentauriCarbon,
        kCentauriCarbon2,
        QStringLiteral("Elegoo Neptune 4"),
        QStringLiteral("Elegoo Neptune 4 Pro"),
        QStringLiteral("Elegoo Neptune 4 Plus"),
        QStringLiteral("Elegoo Neptune 4 Max"),
    };
    return list;
}

bool ElegooOstrelMake::isOstrelMakeName(const QString& text) {
    return MakeNameText::isOneOf(text, names());
}

QString ElegooOstrelMake::toOstrelName(const std::optional<QString>& model,
                                       std::optional<ElegooProtocol> protocol) {
    const QString t = MakeNameText::trimmed(model);
    if (t.isEmpty())
        return fallbackFor(protocol);
    if (isOstrelMakeName(t))
        return t;
    // Example: "neptune-4 pro" becomes "NEPTUNE4PRO", which takes the Neptune 4 branch and then
    // matches PRO.
    static const QRegularExpression separators(QStringLiteral("[\\s_-]+"));
    QString u = t.toUpper();
    u.remove(separators);
    if (u.contains(QLatin1String("NEPTUNE4"))) {
        // Max is tested before Plus and Plus before Pro, so a text containing several of these
        // words gets the first match in that order.
        if (u.contains(QLatin1String("MAX")))
            return QStringLiteral("Elegoo Neptune 4 Max");
        if (u.contains(QLatin1String("PLUS")))
            return QStringLiteral("Elegoo Neptune 4 Plus");
        if (u.contains(QLatin1String("PRO")))
            return QStringLiteral("Elegoo Neptune 4 Pro");
        return QStringLiteral("Elegoo Neptune 4");
    }
    // Carbon 2 must be checked before plain Carbon, because "CENTAURICARBON2" also contains
    // "CENTAURICARBON".
    if (u.contains(QLatin1String("CENTAURICARBON2")) || u.contains(QLatin1String("CC2")))
        return kCentauriCarbon2;
    if (u.contains(QLatin1String("CENTAURICARBON")) || u.contains(QLatin1String("CC1")))
        return kCentauriCarbon;
    return fallbackFor(protocol);
}

bool ElegooOstrelMake::hasCamera(const std::optional<QString>& model,
                                 std::optional<ElegooProtocol> protocol) {
    const QString name = toOstrelName(model, protocol);
    return name == kCentauriCarbon || name == kCentauriCarbon2;
}
