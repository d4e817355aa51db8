#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// Every wire payload and stored record is an ordered JSON value: key order and the difference
// between integers and floats survive a round trip.
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString& text) {
    return text.toStdString();
}
inline QString toQ(const std::string& text) {
    return QString::fromStdString(text);
}

// Parses UTF-8 text; raises RorediError with `what` in the message when it is not JSON.
Json parseJson(const QByteArray& utf8, const QString& what = QStringLiteral("JSON"));
inline Json parseJson(const QString& text, const QString& what = QStringLiteral("JSON")) {
    return parseJson(text.toUtf8(), what);
}
// Parses without raising: a discarded value on malformed input.
Json parseJsonOrDiscarded(const QByteArray& utf8);

// Compact UTF-8 serialisation; invalid UTF-8 inside strings is replaced, never fatal.
QByteArray dumpJson(const Json& value);
inline QString dumpJsonText(const Json& value) {
    return QString::fromUtf8(dumpJson(value));
}

// The string at `key` when it is a string, else nothing.
std::optional<QString> jsonString(const Json& object, const char* key);
// The string at `key` when it is a string, else `fallback`.
QString jsonStringOr(const Json& object, const char* key, const QString& fallback = QString());
// A value read "as text": a string as it is, a number or boolean in its JSON form, an array or
// object as compact JSON; null and discarded values give nothing.
std::optional<QString> jsonValueText(const Json& value);
// jsonValueText of the value at `key`; nothing for a missing key or a non-object.
std::optional<QString> jsonFieldText(const Json& object, const char* key);

// A JSON string value from QString.
inline Json jsonValue(const QString& text) {
    return Json(text.toStdString());
}
