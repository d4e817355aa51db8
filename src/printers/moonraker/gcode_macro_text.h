#pragma once

#include <QString>

// Text that goes into a Klipper G-code macro line. Klipper ends a command at a line break and
// reads a parameter written as NAME="value" with backslash escapes, so outside text is cleaned
// before it is spliced in: control characters (CR, LF, ...) are dropped, and the backslash and
// the quote in use are escaped. No value can then end the command or add a second one.
namespace GcodeMacroText {
// `text` without control characters.
QString withoutControls(const QString& text);
// `text` without control characters, with backslashes and `quote` escaped by a backslash.
QString escaped(const QString& text, QChar quote);
// NAME="value": the value escaped for double quotes.
QString parameter(const QString& name, const QString& value);
} // namespace GcodeMacroText
