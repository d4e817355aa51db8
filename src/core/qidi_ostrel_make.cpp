/*
 * Maps QIDI model text to one of the eight QIDI make names the cloud knows. An exact make name is
 * kept as it is. Any other text is matched by fragment after case, spaces, "_" and "-" are
 * removed, and unmatched text becomes "Qidi Q1 Pro".
 */
#include "core/qidi_ostrel_make.h"

#include <QRegularExpression>

#include "core/make_name_text.h"

namespace {
const QString kDefault = QStringLiteral("Qidi Q1 Pro");
}

const QStringList& QidiOstrelMake::names() {
    static const QStringList list = {
        QStringLiteral("Qidi Q1 Pro"),  QStringLiteral("Qidi Q2"),        QStringLiteral("Qidi Q2C"),
        QStringLiteral("Qidi Plus 4"),  QStringLiteral("Qidi Max 4"),     QStringLiteral("Qidi X-Plus 3"),
        QStringLiteral("Qidi X-Max 3"), QStringLiteral("Qidi X-Smart 3"),
    };
    return list;
}

bool QidiOstrelMake::isOstrelMakeName(const QString& name) {
    return MakeNameText::isOneOf(name, names());
}

QString QidiOstrelMake::toOstrelName(const std::optional<QString>& model) {
    const QString t = MakeNameText::trimmed(model);
    if (t.isEmpty())
        return kDefault;
    if (isOstrelMakeName(t))
        return t;
    static const QRegularExpression separators(QStringLiteral("[\\s_-]"));
    QString u = t.toUpper();
    // For example, "x_plus-3" becomes "XPLUS3", which matches "Qidi X-Plus 3".
    u.remove(separators);
    // Matching is by substring, so "Q2C" must come before "Q2"; otherwise every Q2C text would
    // match "Q2" first.
    static const std::pair<const char*, const char*> fragments[] = {
        {"XPLUS3", "Qidi X-Plus 3"}, {"XMAX3", "Qidi X-Max 3"}, {"XSMART3", "Qidi X-Smart 3"},
        {"Q1PRO", "Qidi Q1 Pro"},    {"PLUS4", "Qidi Plus 4"},  {"MAX4", "Qidi Max 4"},
        {"Q2C", "Qidi Q2C"},         {"Q2", "Qidi Q2"},
    };
    for (const auto& [fragment, name] : fragments)
        if (u.contains(QLatin1String(fragment)))
            return QString::fromLatin1(name);
    return kDefault;
}
