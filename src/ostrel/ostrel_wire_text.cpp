#include "ostrel/ostrel_wire_text.h"

std::optional<QString> wireText(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (it->is_string())
        return toQ(it->get<std::string>());
    return dumpJsonText(*it);
}

QString wireTextOr(const Json& object, const char* key, const QString& missing) {
    return wireText(object, key).value_or(missing);
}
