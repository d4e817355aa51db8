/*
 * Maps what is known about a Prusa printer to one of the eight make names the cloud knows.
 * resolveLanModel picks the model text to store from PrusaLink's info and version objects, which
 * may be a firmware-style triple such as "1.4.0". toOstrelName later turns that stored text into a
 * make name by checking the triple table, then substring fragments, then whole names with spaces
 * removed, and falls back to "Prusa MK4". suggestFromHostname makes a similar fragment guess from
 * a host name.
 */
#include "core/prusa_ostrel_make.h"

#include <QRegularExpression>

#include "core/make_name_text.h"

namespace {

const QString kDefault = QStringLiteral("Prusa MK4");

// The text of a JSON string or number; empty for anything else.
QString textOf(const Json& object, const char* key) {
    // A non-object, a missing key, or a value that is neither string nor number reads as empty
    // text, which callers treat as not found.
    if (!object.is_object())
        return QString();
    auto it = object.find(key);
    if (it == object.end() || !(it->is_string() || it->is_number()))
        return QString();
    return jsonValueText(*it).value_or(QString());
}

} // namespace

const QStringList& PrusaOstrelMake::names() {
    static const QStringList list = {
        QStringLiteral("Prusa MK4"),  QStringLiteral("Prusa MK4S"),     QStringLiteral("Prusa Mk3"),
        QStringLiteral("Prusa Mk3S"), QStringLiteral("Prusa Mk2"),      QStringLiteral("Prusa Mini"),
        QStringLiteral("Prusa XL"),   QStringLiteral("Prusa CORE One"),
    };
    return list;
}

bool PrusaOstrelMake::isOstrelMakeName(const QString& name) {
    return MakeNameText::isOneOf(name, names());
}

bool PrusaOstrelMake::looksLikeFirmwareTriple(const QString& text) {
    // Each part may carry a sign, so "+1.-2.3" matches, while "1.4" and "1.4.0a" do not.
    static const QRegularExpression triple(QStringLiteral("^[+-]?\\d+\\.[+-]?\\d+\\.[+-]?\\d+$"));
    return triple.match(text.trimmed()).hasMatch();
}

std::optional<QString> PrusaOstrelMake::ostrelNameForFirmwareTriple(const QString& triple) {
    const QString t = triple.trimmed();
    // Each of the four triples that resolveLanModel derives from "original" appears here, so those
    // stored models map back to a make name.
    if (t == QLatin1String("1.4.0"))
        return QStringLiteral("Prusa MK4");
    if (t == QLatin1String("1.3.5"))
        return QStringLiteral("Prusa Mk3");
    if (t == QLatin1String("2.1.0"))
        return QStringLiteral("Prusa Mini");
    if (t == QLatin1String("3.1.0") || t == QLatin1String("5.1.0"))
        return QStringLiteral("Prusa XL");
    if (t == QLatin1String("7.1.0"))
        return QStringLiteral("Prusa CORE One");
    return std::nullopt;
}

QString PrusaOstrelMake::toOstrelName(const std::optional<QString>& model) {
    const QString t = MakeNameText::trimmed(model);
    if (t.isEmpty())
        return kDefault;
    if (isOstrelMakeName(t))
        return t;
    if (looksLikeFirmwareTriple(t))
        return ostrelNameForFirmwareTriple(t).value_or(kDefault);

    QString lower = t.toLower();
    // Underscores become hyphens, so "core_one" matches "core-one".
    lower.replace(QLatin1Char('_'), QLatin1Char('-'));
    auto has = [&lower](const char* fragment) { return lower.contains(QLatin1String(fragment)); };
    // Order matters because fragments are substrings: "mk4s" precedes "mk4" and "mk3s" precedes
    // "mk3", so "original-mk4s" gives "Prusa MK4S". "xl" is tested early, so any text containing
    // it becomes "Prusa XL".
    if (has("coreone") || has("core-one"))
        return QStringLiteral("Prusa CORE One");
    if (has("xl"))
        return QStringLiteral("Prusa XL");
    if (has("mk4s"))
        return QStringLiteral("Prusa MK4S");
    if (has("mk4"))
        return QStringLiteral("Prusa MK4");
    if (has("mk3s"))
        return QStringLiteral("Prusa Mk3S");
    if (has("mk3"))
        return QStringLiteral("Prusa Mk3");
    if (has("mk2"))
        return QStringLiteral("Prusa Mk2");
    if (has("mini"))
        return QStringLiteral("Prusa Mini");

    QString compact = t.toLower();
    // This step catches names split by spaces that the fragments miss: "Prusa MK 4S" compacts to
    // "prusamk4s", and "Prusa Core One" to "prusacoreone".
    compact.remove(QRegularExpression(QStringLiteral("\\s")));
    static const std::pair<const char*, const char*> whole[] = {
        {"prusamk4s", "Prusa MK4S"}, {"prusamk4", "Prusa MK4"},          {"prusamk3s", "Prusa Mk3S"},
        {"prusamk3", "Prusa Mk3"},   {"prusamk2", "Prusa Mk2"},          {"prusamini", "Prusa Mini"},
        {"prusaxl", "Prusa XL"},     {"prusacoreone", "Prusa CORE One"},
    };
    for (const auto& [key, name] : whole)
        if (compact == QLatin1String(key))
            return QString::fromLatin1(name);
    // Text that matches nothing becomes "Prusa MK4".
    return kDefault;
}

std::optional<QString> PrusaOstrelMake::suggestFromHostname(const QString& hostname) {
    QString lower = hostname.trimmed().toLower();
    if (lower.isEmpty())
        return std::nullopt;
    lower.replace(QLatin1Char('_'), QLatin1Char('-'));
    auto has = [&lower](const char* fragment) { return lower.contains(QLatin1String(fragment)); };
    // These are the same fragments as in toOstrelName, but "xl" is tested last here, so a host
    // name that holds another fragment gets that make instead.
    if (has("core-one") || has("coreone"))
        return QStringLiteral("Prusa CORE One");
    if (has("mk4s"))
        return QStringLiteral("Prusa MK4S");
    if (has("mk4"))
        return QStringLiteral("Prusa MK4");
    if (has("mk3s"))
        return QStringLiteral("Prusa Mk3S");
    if (has("mk3"))
        return QStringLiteral("Prusa Mk3");
    if (has("mk2"))
        return QStringLiteral("Prusa Mk2");
    if (has("mini"))
        return QStringLiteral("Prusa Mini");
    if (has("xl"))
        return QStringLiteral("Prusa XL");
    return std::nullopt;
}

std::optional<QString> PrusaOstrelMake::resolveLanModel(const Json& infoJson, const Json& versionJson) {
    // A non-empty printer_type wins and is returned as it is, without mapping it to a make name.
    const QString printerType = textOf(infoJson, "printer_type").trimmed();
    if (!printerType.isEmpty())
        return printerType;
    const QString printer = textOf(versionJson, "printer").trimmed();
    // The version "printer" value is used only when it looks like a triple; other text there is
    // ignored.
    if (looksLikeFirmwareTriple(printer))
        return printer;
    // The result is a triple that ostrelNameForFirmwareTriple maps back; for example "Original
    // Prusa MK4" gives "1.4.0" and later "Prusa MK4".
    const QString original = textOf(versionJson, "original").toUpper();
    if (original.contains(QLatin1String("MK4")))
        return QStringLiteral("1.4.0");
    if (original.contains(QLatin1String("MK3")))
        return QStringLiteral("1.3.5");
    if (original.contains(QLatin1String("MINI")))
        return QStringLiteral("2.1.0");
    if (original.contains(QLatin1String("XL")))
        return QStringLiteral("3.1.0");
    return std::nullopt;
}
