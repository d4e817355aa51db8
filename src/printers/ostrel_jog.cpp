/*
 * Turns one cloud jog request object into G-code text. jogNumber reads the numeric fields,
 * defaulting to 0, and homeAxes keeps only single axis letters. applyOstrelJog builds the text and
 * sends it through the given sender only when the text is not empty.
 */
#include "printers/ostrel_jog.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace {

// A request number: numbers as they are, anything else read as a decimal text; 0 when missing,
// unparsable or not finite.
double jogNumber(const Json& jog, const char* key) {
    // A missing coordinate counts as 0, so a jog without "z" writes Z0.0.
    auto it = jog.find(key);
    if (it == jog.end())
        return 0;
    double value = 0;
    if (it->is_number()) {
        value = it->get<double>();
    } else {
        // A value that is neither a number nor text is parsed from its JSON text; true gives
        // "true", which fails to parse and yields 0.
        const QString text = it->is_string() ? toQ(it->get<std::string>()) : toQ(it->dump());
        bool ok = false;
        value = text.trimmed().toDouble(&ok);
        if (!ok)
            return 0;
    }
    return std::isfinite(value) ? value : 0;
}

QString homeAxes(const Json& jog) {
    auto axes = jog.find("axes");
    // Without an "axes" list all three axes are homed; a list with no usable item yields G28 with
    // no axis letters.
    if (axes == jog.end() || !axes->is_array())
        return QStringLiteral("X Y Z");
    QStringList letters;
    for (const auto& item : *axes) {
        // Only the first character is kept, so "xy" contributes just "X".
        const QString text = jsonValueText(item).value_or(QString()).trimmed().toUpper();
        // Only an axis letter may reach the printer.
        if (!text.isEmpty() && text.at(0) >= QLatin1Char('A') && text.at(0) <= QLatin1Char('Z'))
            letters.append(text.left(1));
    }
    return letters.join(QLatin1Char(' '));
}

} // namespace

QString jogNumberText(double value) {
    // Shortest fixed notation writes 1 as "1", which the check below turns into "1.0".
    QString text = QString::number(value, 'f', QLocale::FloatingPointShortest);
    if (!text.contains(QLatin1Char('.')))
        text += QStringLiteral(".0");
    return text;
}

QString ostrelJogGcode(const Json& jog) {
    if (!jog.is_object())
        return QString();
    auto command = jog.find("command");
    if (command == jog.end())
        return QString();
    const QString name = jsonValueText(*command).value_or(QString());
    // x = 10 gives "G91\nG0 X10.0 Y0.0 Z0.0 F6000\nG90\n": a relative move, then back to absolute
    // positioning.
    if (name == QLatin1String("jog"))
        return QStringLiteral("G91\nG0 X%1 Y%2 Z%3 F6000\nG90\n")
            .arg(jogNumberText(jogNumber(jog, "x")), jogNumberText(jogNumber(jog, "y")),
                 jogNumberText(jogNumber(jog, "z")));
    if (name == QLatin1String("home"))
        return QStringLiteral("G28 ") + homeAxes(jog) + QLatin1Char('\n');
    if (name == QLatin1String("feedrate")) {
        // factor 1.05 gives M220 S105; the clamp keeps llround within the range of its result.
        const double percent = std::clamp(jogNumber(jog, "factor") * 100, -1e12, 1e12);
        return QStringLiteral("M220 S%1\n").arg(std::llround(percent));
    }
    if (name == QLatin1String("extrude"))
        return QStringLiteral("G91\nG0 E%1 F300\nG90\n").arg(jogNumberText(jogNumber(jog, "amount")));
    return QString();
}

QCoro::Task<void> applyOstrelJog(GcodeSender send, Json jog) {
    const QString gcode = ostrelJogGcode(jog);
    if (gcode.isEmpty())
        co_return;
    co_await send(gcode);
}
