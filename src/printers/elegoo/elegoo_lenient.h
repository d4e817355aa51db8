#pragma once

#include <QString>

#include <optional>

#include "core/json.h"

// Readers for Elegoo printer JSON, whose firmware writes the same value as a number in one
// report and as text in the next. None of them raises: a value of any other shape gives none.
namespace ElegooLenient {

// A number gives its integer part (truncated toward zero); anything else is read as text and
// parsed as a decimal integer. Absent, unparsable or out-of-range values give none.
std::optional<qint64> integer(const Json* value);
// A number gives its value; anything else is read as text and parsed as a floating number.
// Absent, unparsable and non-finite values give none.
std::optional<double> real(const Json* value);
// The value's text form, trimmed; absent or empty gives none.
std::optional<QString> text(const Json* value);

// The value at `key` of `object` (none when `object` is no object or lacks the key).
const Json* field(const Json& object, const char* key);
// The object at `key`, or an empty object when it is absent or of another type.
const Json& section(const Json& object, const char* key);

inline std::optional<qint64> integerAt(const Json& object, const char* key) {
    return integer(field(object, key));
}
inline std::optional<int> intAt(const Json& object, const char* key) {
    const auto v = integer(field(object, key));
    if (!v || *v < INT32_MIN || *v > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(*v);
}
inline std::optional<double> realAt(const Json& object, const char* key) {
    return real(field(object, key));
}
inline std::optional<QString> textAt(const Json& object, const char* key) {
    return text(field(object, key));
}

} // namespace ElegooLenient
