#include "printers/gcode_filament_scanner.h"

#include <QRegularExpression>
#include <QStringList>

#include <cstring>

namespace {

inline bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
inline bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool keyIs(const char* data, qsizetype length, const char* key) {
    const qsizetype n = static_cast<qsizetype>(std::strlen(key));
    return n == length && std::memcmp(data, key, static_cast<size_t>(n)) == 0;
}

// The list items of a value: split at ";" or ",", trimmed, double quotes removed, at most 16.
QStringList listItems(const QString& value) {
    static const QRegularExpression separator(QStringLiteral("[;,]"));
    QStringList items = value.split(separator);
    if (items.size() > GcodeFilamentScanner::maxTools)
        items = items.mid(0, GcodeFilamentScanner::maxTools);
    for (QString& item : items) {
        item = item.trimmed();
        item.remove(QLatin1Char('"'));
    }
    return items;
}

} // namespace

void GcodeFilamentScanner::addLine(const char* data, qsizetype length) {
    const char* end = data + length;
    const char* semicolon = static_cast<const char*>(std::memchr(data, ';', static_cast<size_t>(length)));
    const char* codeEnd = semicolon ? semicolon : end;

    // Tool words: "T<digits>" at the start or after white space, followed by the end of the code
    // part, white space or a checksum star.
    for (const char* p = data; p < codeEnd; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c | 0x20) != 't')
            continue;
        if (p != data && !isSpace(static_cast<unsigned char>(p[-1])))
            continue;
        const char* q = p + 1;
        int number = 0;
        while (q < codeEnd && isDigit(static_cast<unsigned char>(*q))) {
            if (number < maxTools)
                number = number * 10 + (*q - '0');
            ++q;
        }
        if (q == p + 1)
            continue;
        if (q != codeEnd && !isSpace(static_cast<unsigned char>(*q)) && *q != '*')
            continue;
        if (number < maxTools)
            _toolWords |= 1u << number;
        p = q - 1;
    }

    if (semicolon)
        _comment(semicolon + 1, end - semicolon - 1);
}

void GcodeFilamentScanner::_comment(const char* data, qsizetype length) {
    const char* equals = static_cast<const char*>(std::memchr(data, '=', static_cast<size_t>(length)));
    if (!equals)
        return;
    const char* keyStart = data;
    const char* keyEnd = equals;
    while (keyStart < keyEnd && isSpace(static_cast<unsigned char>(*keyStart)))
        ++keyStart;
    while (keyEnd > keyStart && isSpace(static_cast<unsigned char>(keyEnd[-1])))
        --keyEnd;
    const qsizetype keyLength = keyEnd - keyStart;
    // Cheap filter: every key of interest starts with "filament".
    if (keyLength < 13 || std::memcmp(keyStart, "filament", 8) != 0)
        return;

    enum class Key { colour, type, usage } key;
    if (keyIs(keyStart, keyLength, "filament_colour") || keyIs(keyStart, keyLength, "filament_color"))
        key = Key::colour;
    else if (keyIs(keyStart, keyLength, "filament_type"))
        key = Key::type;
    else if (keyIs(keyStart, keyLength, "filament used [mm]"))
        key = Key::usage;
    else
        return;

    const QStringList items =
        listItems(QString::fromUtf8(equals + 1, static_cast<qsizetype>(data + length - equals - 1)));
    static const QRegularExpression colour(QStringLiteral("^#[0-9A-Fa-f]{6}([0-9A-Fa-f]{2})?$"));
    for (int i = 0; i < items.size(); ++i) {
        const QString& item = items[i];
        switch (key) {
        case Key::colour:
            if (colour.match(item).hasMatch())
                _colors[i] = item.left(7).toUpper();
            break;
        case Key::type:
            if (!item.isEmpty())
                _materials[i] = item;
            break;
        case Key::usage: {
            bool ok = false;
            const double used = item.toDouble(&ok);
            if (ok && used > 0)
                _usageTools |= 1u << i;
            break;
        }
        }
    }
}

void GcodeFilamentScanner::addText(const char* data, qsizetype length) {
    const char* p = data;
    const char* end = data + length;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        // A lone "\r" also ends a line ("\r\n" leaves an empty line, which changes nothing).
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(lineEnd - p)));
        if (cr)
            lineEnd = cr;
        addLine(p, lineEnd - p);
        p = lineEnd + 1;
    }
}

GcodeFilaments GcodeFilamentScanner::result() const {
    GcodeFilaments f;
    const uint32_t used = _toolWords | _usageTools;
    for (int tool = 0; tool < maxTools; ++tool)
        if (used & (1u << tool))
            f.tools.append(tool);
    if (f.tools.isEmpty())
        f.tools.append(0);
    f.colors = _colors;
    f.materials = _materials;
    return f;
}
