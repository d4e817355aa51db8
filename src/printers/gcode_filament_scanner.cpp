#include "printers/gcode_filament_scanner.h"

#include <QRegularExpression>
#include <QStringList>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first byte at or after `p` that is "T", "t" or ";" (or, harmlessly, ESC), else `end`.
// Such bytes are rare in G-code, so this runs at memory speed.
const char* findCandidate(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i tee = _mm_set1_epi8('t');
    const __m128i semicolon = _mm_set1_epi8(';');
    while (end - p >= 64) {
        __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), caseBit);
        __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), caseBit);
        __m128i c = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), caseBit);
        __m128i d = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), caseBit);
        a = _mm_or_si128(_mm_cmpeq_epi8(a, tee), _mm_cmpeq_epi8(a, semicolon));
        b = _mm_or_si128(_mm_cmpeq_epi8(b, tee), _mm_cmpeq_epi8(b, semicolon));
        c = _mm_or_si128(_mm_cmpeq_epi8(c, tee), _mm_cmpeq_epi8(c, semicolon));
        d = _mm_or_si128(_mm_cmpeq_epi8(d, tee), _mm_cmpeq_epi8(d, semicolon));
        const uint64_t mask =
            uint64_t(uint32_t(_mm_movemask_epi8(a))) | uint64_t(uint32_t(_mm_movemask_epi8(b))) << 16 |
            uint64_t(uint32_t(_mm_movemask_epi8(c))) << 32 | uint64_t(uint32_t(_mm_movemask_epi8(d))) << 48;
        if (mask)
            return p + __builtin_ctzll(mask);
        p += 64;
    }
#endif
    for (; p < end; ++p) {
        const unsigned char x = static_cast<unsigned char>(*p) | 0x20;
        if (x == 't' || x == ';')
            return p;
    }
    return end;
}

} // namespace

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
    // Only tool letters and comments can change the result, and both are rare in G-code: the
    // text is searched for them at memory speed and only the places found are looked at. The
    // search never runs inside a comment (a comment is consumed up to its line's end), so the
    // "T" it finds is always in the code part of its line.
    const char* p = data;
    const char* end = data + length;
    while (p < end) {
        const char* hit = findCandidate(p, end);
        if (hit == end)
            return;
        if (*hit == ';') {
            const char* lineEnd = hit + 1;
            while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
                ++lineEnd;
            _comment(hit + 1, lineEnd - hit - 1);
            p = lineEnd;
            continue;
        }
        p = hit + 1;
        if ((static_cast<unsigned char>(*hit) | 0x20) != 't')
            continue;
        // A tool word: "T<digits>" at the start of the line or after white space, followed by the
        // end of the code part, white space or a checksum star.
        if (hit != data && !isSpace(static_cast<unsigned char>(hit[-1])))
            continue;
        const char* q = hit + 1;
        int number = 0;
        while (q < end && isDigit(static_cast<unsigned char>(*q))) {
            if (number < maxTools)
                number = number * 10 + (*q - '0');
            ++q;
        }
        p = q;
        if (q == hit + 1)
            continue;
        if (q != end && !isSpace(static_cast<unsigned char>(*q)) && *q != '*' && *q != ';')
            continue;
        if (number < maxTools)
            _toolWords |= 1u << number;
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
