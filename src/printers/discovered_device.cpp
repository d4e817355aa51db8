/*
 * Describes printers found on the network and gathers them in a map keyed by type and IP that
 * keeps insertion order. putDiscovered() merges each new sighting with the stored one, preferring
 * whichever has a real serial. Placeholder serials are hidden from JSON, subtitles and address
 * lookups. The title and subtitle helpers turn a record into list text for each type.
 */
#include "printers/discovered_device.h"

#include <QRegularExpression>

#include "core/bambu_lan_serial.h"
#include "core/bambu_ostrel_make.h"
#include "core/elegoo_ostrel_make.h"
#include "core/prusa_ostrel_make.h"

namespace {

// The prefix placeholder serials use for a type: "unknown-" or the type name plus a dash. Values
// outside the enumeration get an empty prefix.
QString placeholderPrefix(PrinterType type) {
    switch (type) {
    case PrinterType::bambu:
        return QStringLiteral("unknown-");
    case PrinterType::prusa:
    case PrinterType::elegoo:
    case PrinterType::qidi:
    case PrinterType::snapmaker:
        return printerTypeName(type) + QLatin1Char('-');
    }
    return QString();
}

// Appends the trimmed name in parentheses, e.g. "T" and " Lab " give "T (Lab)"; a blank name
// leaves the title unchanged.
QString withName(QString title, const QString& name) {
    const QString trimmed = name.trimmed();
    if (!trimmed.isEmpty())
        title += QStringLiteral(" (") + trimmed + QLatin1Char(')');
    return title;
}

std::optional<QString> trimmedModel(const std::optional<QString>& model) {
    if (!model)
        return std::nullopt;
    return model->trimmed();
}

} // namespace

QString DiscoveredDevice::deviceKey() const {
    return printerTypeName(type) + QLatin1Char(':') + ip;
}

QString DiscoveredDevice::manufacturer() const {
    switch (type) {
    case PrinterType::bambu:
        return QStringLiteral("Bambu Lab");
    case PrinterType::prusa:
        return QStringLiteral("Prusa");
    case PrinterType::elegoo:
        return QStringLiteral("Elegoo");
    case PrinterType::qidi:
        return QStringLiteral("QIDI");
    case PrinterType::snapmaker:
        return QStringLiteral("Snapmaker");
    }
    return QString();
}

bool DiscoveredDevice::hasKnownSerial() const {
    // "unknown-" counts as a placeholder for every type. One type must also match the LAN serial
    // format; the others only need to avoid their own prefix.
    if (serial.isEmpty() || serial.startsWith(QStringLiteral("unknown-")))
        return false;
    if (type == PrinterType::bambu)
        return looksLikeBambuLanSerial(serial);
    return !serial.startsWith(placeholderPrefix(type));
}

Json DiscoveredDevice::toJson() const {
    Json json = Json::object();
    json["manufacturer"] = manufacturer().toStdString();
    json["model"] = model ? Json(model->toStdString()) : Json(nullptr);
    json["ip"] = ip.toStdString();
    json["serial"] = hasKnownSerial() ? Json(serial.toStdString()) : Json(nullptr);
    // The name is exported only when it differs from the model.
    if (!name.isEmpty() && (!model || name != *model))
        json["name"] = name.toStdString();
    // A protocol is written only when known: the stored one, or a fixed "moonraker" for two types
    // that carry none.
    if (elegooProtocol)
        json["protocol"] = elegooProtocolWire(*elegooProtocol).toStdString();
    else if (type == PrinterType::qidi || type == PrinterType::snapmaker)
        json["protocol"] = "moonraker";
    json["connectionState"] = "discovered";
    return json;
}

// Equality covers only type, serial and IP, the same fields qHash uses; name, model and protocol
// are ignored.
bool DiscoveredDevice::operator==(const DiscoveredDevice& other) const {
    return type == other.type && serial == other.serial && ip == other.ip;
}

size_t qHash(const DiscoveredDevice& device, size_t seed) {
    return qHashMulti(seed, static_cast<int>(device.type), device.serial, device.ip);
}

std::optional<DiscoveredDevice> DiscoveredDeviceMap::value(const QString& deviceKey) const {
    const auto it = _devices.constFind(deviceKey);
    if (it == _devices.constEnd())
        return std::nullopt;
    return *it;
}

void DiscoveredDeviceMap::insert(const DiscoveredDevice& device) {
    const QString key = device.deviceKey();
    // A key is appended only on first sight, so values() keeps first-seen order while later
    // inserts replace the device in place.
    if (!_devices.contains(key))
        _keys.append(key);
    _devices.insert(key, device);
}

QList<DiscoveredDevice> DiscoveredDeviceMap::values() const {
    QList<DiscoveredDevice> list;
    list.reserve(_keys.size());
    for (const QString& key : _keys)
        list.append(_devices.value(key));
    return list;
}

DiscoveredDevice mergeDiscoveredDevices(const std::optional<DiscoveredDevice>& existing,
                                        const DiscoveredDevice& incoming) {
    if (!existing)
        return incoming;
    const bool existingKnown = existing->hasKnownSerial();
    const bool incomingKnown = incoming.hasKnownSerial();
    // A known serial beats a placeholder outright. When both serials are known, or both are
    // placeholders, the fields are merged field by field.
    if (existingKnown && !incomingKnown)
        return *existing;
    if (incomingKnown && !existingKnown)
        return incoming;
    DiscoveredDevice merged;
    merged.type = incoming.type;
    merged.ip = incoming.ip;
    merged.serial = incomingKnown ? incoming.serial : existing->serial;
    // A name with the generic prefix tested here never replaces the stored name. A model replaces
    // the stored one only when present and not empty.
    merged.name =
        incoming.name.startsWith(QStringLiteral("Bambu printer at ")) ? existing->name : incoming.name;
    merged.model = incoming.model && !incoming.model->isEmpty() ? incoming.model : existing->model;
    merged.elegooProtocol = incoming.elegooProtocol ? incoming.elegooProtocol : existing->elegooProtocol;
    return merged;
}

void putDiscovered(DiscoveredDeviceMap& map, const DiscoveredDevice& device) {
    map.insert(mergeDiscoveredDevices(map.value(device.deviceKey()), device));
}

std::optional<QString> addressForLanSerial(const QList<DiscoveredDevice>& devices, PrinterType type,
                                           const QString& lanSerial) {
    // Matching ignores surrounding spaces and letter case, e.g. " ab12 " matches a stored "AB12";
    // placeholder serials never match.
    const QString wanted = lanSerial.trimmed().toUpper();
    if (wanted.isEmpty())
        return std::nullopt;
    for (const DiscoveredDevice& device : devices) {
        if (device.type == type && device.hasKnownSerial() && device.serial.trimmed().toUpper() == wanted)
            return device.ip;
    }
    return std::nullopt;
}

QString discoveredListTitle(const DiscoveredDevice& device) {
    switch (device.type) {
    case PrinterType::bambu:
        return BambuOstrelMake::toOstrelName(device.model);
    case PrinterType::prusa: {
        const auto model = trimmedModel(device.model);
        return model && !model->isEmpty() ? PrusaOstrelMake::toOstrelName(model) : QStringLiteral("Prusa");
    }
    case PrinterType::qidi:
        return withName(QStringLiteral("QIDI printer"), device.name);
    case PrinterType::snapmaker:
        return withName(QStringLiteral("Snapmaker U1"), device.name);
    case PrinterType::elegoo:
        // This protocol value gets a fixed series title plus the name; other values go to the make
        // mapping with the trimmed model.
        if (device.elegooProtocol == ElegooProtocol::moonraker)
            return withName(QStringLiteral("Elegoo Neptune 4 series"), device.name);
        return ElegooOstrelMake::toOstrelName(trimmedModel(device.model), device.elegooProtocol);
    }
    return QString();
}

QString discoveredListSubtitle(const DiscoveredDevice& device) {
    // Without a known serial the subtitle says so rather than showing a placeholder.
    if (!device.hasKnownSerial())
        return device.ip + QStringLiteral(" • serial not found yet");
    return device.ip + QStringLiteral(" • ") + displaySerial(device.type, device.serial);
}

QString displaySerial(PrinterType type, const QString& serial) {
    if (type != PrinterType::elegoo)
        return serial;
    // Four or more trailing zeros are dropped for display, e.g. "X12000000" shows as "X12"; a
    // serial of only zeros is shown whole.
    static const QRegularExpression trailingZeros(QStringLiteral("0{4,}$"));
    QString shown = serial;
    shown.remove(trailingZeros);
    return shown.isEmpty() ? serial : shown;
}
