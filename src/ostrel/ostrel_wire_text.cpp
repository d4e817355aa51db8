#include "ostrel/ostrel_wire_text.h"

#include <cmath>
#include <iterator>

namespace {

// The JSON form of a scalar without a serializer (the status log reads several per report);
// floats through the serializer's own shortest round-trip formatting, so the text is the same.
std::optional<QString> scalarText(const Json& value) {
    switch (value.type()) {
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
        const char* end = nlohmann::detail::to_chars(std::begin(text), std::end(text), v);
        return QString::fromLatin1(text, qsizetype(end - text));
    }
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return dumpJsonText(value);
    }
}

} // namespace

std::optional<QString> wireText(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    return scalarText(*it);
}

QString wireTextOr(const Json& object, const char* key, const QString& missing) {
    return wireText(object, key).value_or(missing);
}
