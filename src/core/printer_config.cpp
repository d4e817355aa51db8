/*
 * Converts a PrinterConfig to and from its stored JSON object and derives its registration MAC and
 * PrusaLink credentials. toJson always writes the five required texts, the model, cloud serial,
 * mac and registered, and writes name, prusaAuthMode, prusaUsername and elegooProtocol only when
 * they carry a value. fromJson reads the same keys back through the helpers in the anonymous
 * namespace, which throw RorediError on a missing required text or a wrongly typed optional one.
 */
#include "core/printer_config.h"

#include "core/printer_mac.h"
#include "core/roredi_error.h"

namespace {

Json optionalText(const std::optional<QString>& value) {
    // An absent value is written as JSON null, which optionalTextFrom reads back as none, so
    // absent and empty text stay distinct.
    return value ? jsonValue(*value) : Json(nullptr);
}

QString requiredText(const Json& map, const char* key) {
    auto value = jsonString(map, key);
    // A required key for which jsonString gives no value stops loading the whole record instead of
    // leaving the field empty.
    if (!value)
        throw RorediError(QStringLiteral("Stored printer record has no text \"%1\"").arg(QLatin1String(key)));
    return *value;
}

std::optional<QString> optionalTextFrom(const Json& map, const char* key) {
    auto it = map.find(key);
    // A missing key and an explicit null both mean absent; any other non-string type marks the
    // record as broken and throws.
    if (it == map.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw RorediError(
            QStringLiteral("Stored printer record has a non-text \"%1\"").arg(QLatin1String(key)));
    return toQ(it->get<std::string>());
}

} // namespace

Json PrinterConfig::toJson() const {
    Json j = Json::object();
    j["id"] = toStd(id);
    j["type"] = toStd(printerTypeName(type));
    j["lanSerial"] = toStd(lanSerial);
    j["ipAddress"] = toStd(ipAddress);
    j["accessCredential"] = toStd(accessCredential);
    j["model"] = optionalText(model);
    // An empty name is not written, so it reads back as none and not as an empty string;
    // prusaUsername is treated the same way.
    if (name && !name->isEmpty())
        j["name"] = toStd(*name);
    j["cloudSerial"] = optionalText(cloudSerial);
    j["mac"] = optionalText(mac);
    j["registered"] = registered;
    if (prusaAuthMode)
        j["prusaAuthMode"] = toStd(prusaAuthModeName(*prusaAuthMode));
    if (prusaUsername && !prusaUsername->isEmpty())
        j["prusaUsername"] = toStd(*prusaUsername);
    if (elegooProtocol)
        j["elegooProtocol"] = toStd(elegooProtocolWire(*elegooProtocol));
    return j;
}

PrinterConfig PrinterConfig::fromJson(const Json& map) {
    if (!map.is_object())
        throw RorediError(QStringLiteral("Stored printer record is not an object"));
    PrinterConfig c;
    c.id = requiredText(map, "id");
    const QString typeName = requiredText(map, "type");
    auto type = printerTypeFromName(typeName);
    if (!type)
        throw RorediError(QStringLiteral("Stored printer record has unknown type \"%1\"").arg(typeName));
    c.type = *type;
    c.lanSerial = requiredText(map, "lanSerial");
    c.ipAddress = requiredText(map, "ipAddress");
    c.accessCredential = requiredText(map, "accessCredential");
    c.model = optionalTextFrom(map, "model");
    c.name = optionalTextFrom(map, "name");
    c.cloudSerial = optionalTextFrom(map, "cloudSerial");
    c.mac = optionalTextFrom(map, "mac");
    c.prusaUsername = optionalTextFrom(map, "prusaUsername");
    // "registered" keeps its default false when missing or null; only a present non-boolean value
    // throws.
    auto registered = map.find("registered");
    if (registered != map.end() && !registered->is_null()) {
        if (!registered->is_boolean())
            throw RorediError(QStringLiteral("Stored printer record has a non-boolean \"registered\""));
        c.registered = registered->get<bool>();
    }
    // Only "apiKey" and "digest" are accepted; any other text throws.
    if (auto mode = optionalTextFrom(map, "prusaAuthMode")) {
        c.prusaAuthMode = prusaAuthModeFromName(*mode);
        if (!c.prusaAuthMode)
            throw RorediError(
                QStringLiteral("Stored printer record has unknown prusaAuthMode \"%1\"").arg(*mode));
    }
    // Unlike the other optional keys, a non-string or unrecognised elegooProtocol is ignored
    // without error and leaves the field none.
    auto protocol = map.find("elegooProtocol");
    if (protocol != map.end() && protocol->is_string())
        c.elegooProtocol = elegooProtocolFromWire(toQ(protocol->get<std::string>()));
    return c;
}

QString PrinterConfig::registrationMac() const {
    return registrationMacFor(type, lanSerial);
}

PrusaLinkCredentials PrinterConfig::prusaCredentials() const {
    PrusaLinkCredentials c;
    c.accessCredential = accessCredential;
    // An absent or empty username falls back to "maker", the same default that
    // PrusaLinkCredentials starts with.
    c.prusaUsername = prusaUsername && !prusaUsername->isEmpty() ? *prusaUsername : QStringLiteral("maker");
    c.authMode = prusaAuthMode;
    return c;
}
