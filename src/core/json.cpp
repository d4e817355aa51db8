#include "core/json.h"

#include "core/roredi_error.h"

Json parseJson(const QByteArray& utf8, const QString& what) {
    try {
        return Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const Json::exception& e) {
        throw RorediError(what + QStringLiteral(" is not valid JSON: ") + QString::fromUtf8(e.what()));
    }
}

Json parseJsonOrDiscarded(const QByteArray& utf8) {
    return Json::parse(utf8.constBegin(), utf8.constEnd(), nullptr, false);
}

QByteArray dumpJson(const Json& value) {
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
    if (value.is_null() || value.is_discarded())
        return std::nullopt;
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return dumpJsonText(value);
}

std::optional<QString> jsonFieldText(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return jsonValueText(*it);
}
