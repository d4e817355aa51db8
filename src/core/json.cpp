/*
 * Wraps nlohmann JSON parsing, serialisation and field lookups for Qt strings. Parsing either
 * throws a RorediError naming the source or yields a discarded value. The lookup helpers return
 * nothing instead of throwing when given a non-object, a missing key or a wrong type.
 * jsonValueText turns scalars into the same text a compact dump would produce.
 */
#include "core/json.h"

#include "core/roredi_error.h"

#include <cmath>
#include <iterator>

Json parseJson(const QByteArray& utf8, const QString& what) {
    try {
        return Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const Json::exception& e) {
        throw RorediError(what + QStringLiteral(" is not valid JSON: ") + QString::fromUtf8(e.what()));
    }
}

Json parseJsonOrDiscarded(const QByteArray& utf8) {
    // A null callback and allow_exceptions set to false make malformed input return a discarded
    // value instead of throwing.
    return Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
}

QByteArray dumpJson(const Json& value) {
    // Indent -1 gives compact output, and ensure_ascii false keeps non-ASCII text as raw UTF-8.
    // The replace handler substitutes invalid UTF-8 bytes instead of throwing.
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<QString> jsonString(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QString jsonStringOr(const Json& object, const char* key, const QString& fallback) {
    return jsonString(object, key).value_or(fallback);
}

std::optional<QString> jsonValueText(const Json& value) {
    // Scalars without a serializer (status logs read several per report); floats through the
    // serializer's own shortest round-trip formatting, so the text is the same as a dump.
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return std::nullopt;
    case Json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
        return QString::number(value.get<qint64>());
    case Json::value_t::number_unsigned:
        return QString::number(value.get<quint64>());
    case Json::value_t::number_float: {
        const double v = value.get<double>();
        if (!std::isfinite(v))
            return QStringLiteral("null"); // what the serializer writes for them
        char text[64];
        // The library's detail to_chars writes the shortest text that reads back to the same
        // double, so 0.1 gives "0.1". It adds no terminator, so the length comes from the returned
        // end pointer.
        const char* end = nlohmann::detail::to_chars(std::begin(text), std::end(text), v);
        return QString::fromLatin1(text, qsizetype(end - text));
    }
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        // Arrays and objects become their compact JSON text.
        return dumpJsonText(value);
    }
}

std::optional<QString> jsonFieldText(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return jsonValueText(*it);
}
