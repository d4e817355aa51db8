/*
 * Turns any Snapmaker model text into the one make name Ostrel Cloud knows. The trimmed model is
 * returned when it is already in the list, otherwise the fixed fallback is returned.
 */
#include "core/snapmaker_ostrel_make.h"

#include "core/make_name_text.h"

const QStringList& SnapmakerOstrelMake::names() {
    static const QStringList list = {QStringLiteral("Snapmaker U1")};
    return list;
}

bool SnapmakerOstrelMake::isOstrelMakeName(const QString& name) {
    return MakeNameText::isOneOf(name, names());
}

QString SnapmakerOstrelMake::toOstrelName(const std::optional<QString>& model) {
    const QString t = MakeNameText::trimmed(model);
    return isOstrelMakeName(t) ? t : QStringLiteral("Snapmaker U1");
}
