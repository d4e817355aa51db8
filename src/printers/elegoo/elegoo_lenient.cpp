/*
 * Turns loosely typed JSON values into optional integers, reals and trimmed text. field and
 * section are lookups that accept a missing or mistyped value, so callers can chain reads through
 * absent objects without null checks.
 */
#include "printers/elegoo/elegoo_lenient.h"

#include <cmath>

namespace ElegooLenient {

std::optional<qint64> integer(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // 9.2e18 is just below the qint64 limit, so the cast below stays in range; 3.9 gives 3 and
        // -3.9 gives -3.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            return std::nullopt;
        return static_cast<qint64>(std::trunc(d));
    }
    const auto t = jsonValueText(*value);
    if (!t)
        return std::nullopt;
    bool ok = false;
    // Text such as " 42 " gives 42, while "4.2" fails to parse and gives none.
    const qint64 parsed = t->trimmed().toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(parsed) : std::nullopt;
}

std::optional<double> real(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_number()) {
        const double d = value->get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    const auto t = jsonValueText(*value);
    if (!t)
        return std::nullopt;
    bool ok = false;
    const double parsed = t->trimmed().toDouble(&ok);
    return ok && std::isfinite(parsed) ? std::optional<double>(parsed) : std::nullopt;
}

std::optional<QString> text(const Json* value) {
    if (!value)
        return std::nullopt;
    const auto t = jsonValueText(*value);
    if (!t)
        return std::nullopt;
    const QString trimmed = t->trimmed();
    return trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
}

const Json* field(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json& section(const Json& object, const char* key) {
    // A static empty object lets the returned reference stay valid after the call when the key is
    // missing.
    static const Json empty = Json::object();
    const Json* v = field(object, key);
    return v && v->is_object() ? *v : empty;
}

} // namespace ElegooLenient
