/*
 * Turns answers of Elegoo Centauri Carbon printers to the SDCP probe into discovered devices,
 * either by broadcast over the given interfaces or by unicast to one address. parseResponse finds
 * the fields through attributesOf and is handed to UdpProbe as the datagram parser, which runs it
 * on each answer. discoverAt wraps it so that an answer naming the asked address as its
 * MainboardIP is kept at that address.
 */
#include "discovery/elegoo_sdcp_discovery.h"

#include "core/app_logger.h"
#include "discovery/udp_probe.h"
#include "printers/elegoo/elegoo_lenient.h"

namespace {

// Used both as the probe's label and in the log line, so both paths log under the same name.
const QString label = QStringLiteral("Elegoo SDCP");

// The object the answer's fields are read from: "Data" → "Attributes" when that is an object, else
// "Data"; none when the answer has no "Data" object.
const Json* attributesOf(const Json& answer) {
    if (!answer.is_object())
        return nullptr;
    const auto data = answer.find("Data");
    if (data == answer.end() || !data->is_object())
        return nullptr;
    // A "Data" without an object "Attributes" is read directly, so both answer layouts give the
    // same fields.
    const auto attributes = data->find("Attributes");
    if (attributes != data->end() && attributes->is_object())
        return &*attributes;
    return &*data;
}

} // namespace

std::optional<DiscoveredDevice> ElegooSdcpDiscovery::parseResponse(const QByteArray& bytes,
                                                                   const QString& senderAddress) {
    const Json answer = parseJsonOrDiscarded(bytes);
    const Json* fields = attributesOf(answer);
    if (!fields)
        return std::nullopt;
    const auto mainboardId = ElegooLenient::textAt(*fields, "MainboardID");
    const auto machineName = ElegooLenient::textAt(*fields, "MachineName");
    const auto name = ElegooLenient::textAt(*fields, "Name");
    // An answer with none of the three identifying fields is not taken as a printer.
    if (!mainboardId && !machineName && !name)
        return std::nullopt;
    // The datagram's sender wins over the reported MainboardIP, which is used only when no sender
    // is known.
    QString address = senderAddress;
    if (address.isEmpty())
        address = ElegooLenient::textAt(*fields, "MainboardIP").value_or(QString());
    if (address.isEmpty())
        return std::nullopt;
    DiscoveredDevice device;
    device.type = PrinterType::elegoo;
    device.serial = mainboardId.value_or(QStringLiteral("elegoo-") + address);
    // The name falls back to MachineName, then to "Centauri Carbon"; the model uses the same
    // default.
    device.name = name.value_or(machineName.value_or(QStringLiteral("Centauri Carbon")));
    device.ip = address;
    device.model = machineName.value_or(QStringLiteral("Centauri Carbon"));
    device.elegooProtocol = ElegooProtocol::cc1;
    return device;
}

QCoro::Task<QList<DiscoveredDevice>> ElegooSdcpDiscovery::discover(DiscoveryToken cancellation,
                                                                   Duration duration,
                                                                   QList<LocalIPv4> interfaces,
                                                                   quint16 targetPort) {
    const QList<DiscoveredDevice> devices = co_await UdpProbe::broadcast(
        std::move(cancellation), duration, label, &ElegooSdcpDiscovery::parseResponse, payload, targetPort,
        std::move(interfaces));
    // The port is logged too, so a moved test port shows in the log.
    AppLogger::instance().info(
        QStringLiteral("%1 (:%2) discovered %3 printer(s)").arg(label).arg(targetPort).arg(devices.size()));
    co_return devices;
}

QCoro::Task<std::optional<DiscoveredDevice>> ElegooSdcpDiscovery::discoverAt(QString address,
                                                                             quint16 targetPort) {
    // A printer answering from another of its addresses still counts when it names the asked one.
    DatagramParser parse = [address](const QByteArray& bytes,
                                     const QString& sender) -> std::optional<DiscoveredDevice> {
        auto device = parseResponse(bytes, sender);
        // Only an answer from another address is read a second time; its ip becomes the asked
        // address when MainboardIP names it, else the sender stays. A serial built from the
        // address still uses the sender's.
        if (device && device->ip != address) {
            const Json answer = parseJsonOrDiscarded(bytes);
            const Json* fields = attributesOf(answer);
            if (fields && ElegooLenient::textAt(*fields, "MainboardIP") == address)
                device->ip = address;
        }
        return device;
    };
    co_return co_await UdpProbe::unicast(address, label, parse, payload, targetPort);
}
