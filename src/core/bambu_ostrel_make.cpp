/*
 * Maps a model text, a Bambu model code or a make name to one of the cloud's make names.
 * toOstrelName tries its rules in a fixed order. An empty text gives the default. A text that is
 * already a make name is kept. Next come exact code lookups, first as given and then upper-cased.
 * Last come substring tests on the upper-cased text, and anything they miss falls back to the A1
 * Mini default.
 */
#include "core/bambu_ostrel_make.h"

#include <QHash>

#include "core/make_name_text.h"

namespace {

// Returned for an empty or absent model and for any text that no rule below recognises.
const QString kDefault = QStringLiteral("Bambu A1 Mini");

// Lookups are case-sensitive, which is why toOstrelName tries both the trimmed text and its
// upper-case form. For example, "n1" misses as given but finds "N1" and maps to the A1 Mini.
const QHash<QString, QString>& codeTable() {
    static const QHash<QString, QString> table = {
        {QStringLiteral("BL-P001"), QStringLiteral("Bambu X1C")},
        {QStringLiteral("BL-P002"), QStringLiteral("Bambu X1")},
        {QStringLiteral("N1"), QStringLiteral("Bambu A1 Mini")},
        {QStringLiteral("N2S"), QStringLiteral("Bambu A1")},
        {QStringLiteral("N2"), QStringLiteral("Bambu A1")},
        {QStringLiteral("C11"), QStringLiteral("Bambu P1P")},
        {QStringLiteral("C12"), QStringLiteral("Bambu P1S")},
        {QStringLiteral("C13"), QStringLiteral("Bambu X1E")},
        {QStringLiteral("P1S"), QStringLiteral("Bambu P1S")},
        {QStringLiteral("P1P"), QStringLiteral("Bambu P1P")},
        {QStringLiteral("P2S"), QStringLiteral("Bambu P2S")},
        {QStringLiteral("N6"), QStringLiteral("Bambu X2D")},
        {QStringLiteral("N7"), QStringLiteral("Bambu P2S")},
        {QStringLiteral("O1C"), QStringLiteral("Bambu H2C")},
        {QStringLiteral("O1C2"), QStringLiteral("Bambu H2C")},
        {QStringLiteral("O2D"), QStringLiteral("Bambu H2D Pro")},
        {QStringLiteral("O1D"), QStringLiteral("Bambu H2D")},
        {QStringLiteral("O1E"), QStringLiteral("Bambu H2D Pro")},
        {QStringLiteral("O1S"), QStringLiteral("Bambu H2S")},
    };
    return table;
}

} // namespace

const QStringList& BambuOstrelMake::names() {
    static const QStringList list = {
        QStringLiteral("Bambu A1 Mini"), QStringLiteral("Bambu A1"),
        QStringLiteral("Bambu P1P"),     QStringLiteral("Bambu P1S"),
        QStringLiteral("Bambu P2S"),     QStringLiteral("Bambu X1"),
        QStringLiteral("Bambu X1C"),     QStringLiteral("Bambu X1 Enterprise"),
        QStringLiteral("Bambu X2D"),     QStringLiteral("Bambu H2D"),
        QStringLiteral("Bambu H2D Pro"), QStringLiteral("Bambu H2C"),
        QStringLiteral("Bambu H2S"),
    };
    return list;
}

bool BambuOstrelMake::isOstrelMakeName(const QString& text) {
    return MakeNameText::isOneOf(text, names());
}

QString BambuOstrelMake::toOstrelName(const std::optional<QString>& model) {
    const QString t = MakeNameText::trimmed(model);
    if (t.isEmpty())
        return kDefault;
    if (isOstrelMakeName(t))
        return t;
    const QString u = t.toUpper();
    const auto& table = codeTable();
    if (auto it = table.find(t); it != table.end())
        return *it;
    if (auto it = table.find(u); it != table.end())
        return *it;

    // Order matters because the tests are substring matches. "A1" with "MINI" must come before
    // plain "A1". "P1S" and "P1P" come before "P1", "X1E" before "X1", and "H2D" with "PRO" before
    // plain "H2D". For example, "A1 MINI COMBO" gives A1 Mini, and "P1 SERIES" gives P1P.
    auto has = [&u](const char* fragment) { return u.contains(QLatin1String(fragment)); };
    if ((has("A1") && has("MINI")) || u == QLatin1String("N1") || has("A1MINI"))
        return QStringLiteral("Bambu A1 Mini");
    if (has("A1"))
        return QStringLiteral("Bambu A1");
    if (has("P1S"))
        return QStringLiteral("Bambu P1S");
    if (has("P1P"))
        return QStringLiteral("Bambu P1P");
    if (has("P1"))
        return QStringLiteral("Bambu P1P");
    if (has("P2"))
        return QStringLiteral("Bambu P2S");
    if (has("X1E"))
        return QStringLiteral("Bambu X1 Enterprise");
    if (has("X2"))
        return QStringLiteral("Bambu X2D");
    if (has("X1"))
        return QStringLiteral("Bambu X1C");
    if (has("H2S"))
        return QStringLiteral("Bambu H2S");
    if (has("H2C"))
        return QStringLiteral("Bambu H2C");
    if (has("H2D") && has("PRO"))
        return QStringLiteral("Bambu H2D Pro");
    if (has("H2D"))
        return QStringLiteral("Bambu H2D");
    return kDefault;
}
