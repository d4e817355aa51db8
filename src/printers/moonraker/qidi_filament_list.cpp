/*
 * Parses the INI-style text line by line, remembering the last section header. A key=value line is
 * kept only under "colordict" or under a "fila" section followed by a number; every other line is
 * dropped.
 */
#include "printers/moonraker/qidi_filament_list.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

std::optional<int> integerOf(const QString& text) {
    // At most nine digits with an optional sign, so toInt cannot overflow; "007" reads as 7, while
    // " 7" and "1e3" are refused.
    static const QRegularExpression pattern(QStringLiteral(R"(^[+-]?\d{1,9}$)"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    return text.toInt();
}

} // namespace

QidiFilamentList QidiFilamentList::parse(const QString& text) {
    static const QRegularExpression colour(QStringLiteral("^#[0-9A-Fa-f]{6}$"));
    QidiFilamentList list;
    std::optional<QString> section;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Pairs before the first section header, or lines without "=", are ignored.
        if (eq < 0 || !section)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (*section == QLatin1String("colordict")) {
            // The colour is stored upper-cased ("#ff00aa" becomes "#FF00AA"); a repeated number
            // overwrites the earlier entry.
            if (const auto number = integerOf(key); number && colour.match(value).hasMatch())
                list.colors[*number] = value.toUpper();
        } else if (section->startsWith(QLatin1String("fila"))) {
            // "fila12" gives 12 from the text after its first four characters; a section such as
            // "filament" fails the number check and is skipped.
            if (const auto number = integerOf(section->mid(4));
                number && key == QLatin1String("type") && !value.isEmpty())
                list.types[*number] = value;
        }
    }
    return list;
}
