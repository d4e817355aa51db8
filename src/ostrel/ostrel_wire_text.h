#pragma once

#include <QString>

#include <optional>

#include "core/json.h"

// A wire value read "as text": strings as they are, numbers and booleans in their JSON form;
// nothing for a missing key, null, or a value of a non-object.
std::optional<QString> wireText(const Json& object, const char* key);
// wireText, or `missing` when there is nothing.
QString wireTextOr(const Json& object, const char* key, const QString& missing);
