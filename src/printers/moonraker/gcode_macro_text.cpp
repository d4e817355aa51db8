/*
 * Implements the cleaning declared in the header: `parameter` calls `escaped`, and `escaped`
 * strips controls first, so escapes are added only to the characters that remain.
 */
#include "printers/moonraker/gcode_macro_text.h"

namespace GcodeMacroText {

QString withoutControls(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (c.category() != QChar::Other_Control && c != QChar::LineSeparator &&
            c != QChar::ParagraphSeparator)
            out += c;
    return out;
}

QString escaped(const QString& text, QChar quote) {
    QString out;
    for (const QChar c : withoutControls(text)) {
        // The backslash is escaped too, so the value `a\` becomes `a\\` and cannot swallow the
        // closing quote.
        if (c == QLatin1Char('\\') || c == quote)
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

QString parameter(const QString& name, const QString& value) {
    return name + QStringLiteral("=\"") + escaped(value, QLatin1Char('"')) + QLatin1Char('"');
}

} // namespace GcodeMacroText
