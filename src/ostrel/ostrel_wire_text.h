#pragma once

#include <QString>

#include <optional>

#include "core/json.h"

// Cloud payload fields read as text: the same reading as jsonFieldText (core/json.h), which new
// code uses directly.
inline std::optional<QString> wireText(const Json& object, const char* key) {
    return jsonFieldText(object, key);
}
inline QString wireTextOr(const Json& object, const char* key, const QString& missing) {
    return jsonFieldText(object, key).value_or(missing);
}
