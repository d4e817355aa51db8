/*
 * Parses the JSON answers of Elegoo Centauri Carbon 2 printers to the discovery request. Broadcast
 * and single-address probing are handed to UdpProbe, with parseResponse as the per-datagram
 * parser. Fields are read leniently through ElegooLenient, and missing ones get defaults from the
 * sender address or a fixed model name.
 */
#include "discovery/elegoo_cc2_discovery.h"

#include "core/app_logger.h"
#include "discovery/udp_probe.h"
#include "printers/elegoo/elegoo_lenient.h"

namespace {

const QString label = QStringLiteral("Elegoo CC2");

// "?" marks a missing field in the log line. A present field that ElegooLenient cannot read as
// text shows as empty.
QString shown(const Json& object, const char* key) {
    const Json* value = ElegooLenient::field(object, key);
    if (!value)
        return QStringLiteral("?");
    return ElegooLenient::text(value).value_or(QString());
}

} // namespace

std::optional<DiscoveredDevice> ElegooCc2Discovery::parseResponse(const QByteArray& bytes,
                                                                  const QString& senderAddress) {
    const Json answer = parseJsonOrDiscarded(bytes);
    // Anything other than a JSON object whose "result" is itself an object is not a CC2 answer.
    if (!answer.is_object())
        return std::nullopt;
    const auto resultIt = answer.find("result");
    if (resultIt == answer.end() || !resultIt->is_object())
        return std::nullopt;
    const Json& result = *resultIt;
    const auto sn = ElegooLenient::textAt(result, "sn");
    const auto model = ElegooLenient::textAt(result, "machine_model");
    const auto hostName = ElegooLenient::textAt(result, "host_name");
    // Any one of sn, machine_model or host_name is enough. An empty sender is rejected because it
    // becomes device.ip.
    if ((!sn && !model && !hostName) || senderAddress.isEmpty())
        return std::nullopt;
    AppLogger::instance().debug(
        QStringLiteral("Elegoo CC2 at %1 → sn=%2 model=%3 token_status=%4 lan_status=%5")
            .arg(senderAddress, sn.value_or(QStringLiteral("?")), model.value_or(QStringLiteral("?")),
                 shown(result, "token_status"), shown(result, "lan_status")));
    DiscoveredDevice device;
    device.type = PrinterType::elegoo;
    device.serial = sn.value_or(QStringLiteral("elegoo-") + senderAddress);
    device.name = hostName.value_or(model.value_or(QStringLiteral("Centauri Carbon 2")));
    device.ip = senderAddress;
    device.model = model.value_or(QStringLiteral("Centauri Carbon 2"));
    device.elegooProtocol = ElegooProtocol::cc2;
    return device;
}

QCoro::Task<QList<DiscoveredDevice>> ElegooCc2Discovery::discover(DiscoveryToken cancellation,
                                                                  Duration duration,
                                                                  QList<LocalIPv4> interfaces,
                                                                  quint16 targetPort) {
    // The per-protocol label, the parser and the payload are all UdpProbe needs to broadcast on
    // the given interfaces and collect devices.
    const QList<DiscoveredDevice> devices = co_await UdpProbe::broadcast(
        std::move(cancellation), duration, label, &ElegooCc2Discovery::parseResponse, payload, targetPort,
        std::move(interfaces));
    // The log line names the target port as well as the count.
    AppLogger::instance().info(
        QStringLiteral("%1 (:%2) discovered %3 printer(s)").arg(label).arg(targetPort).arg(devices.size()));
    co_return devices;
}

QCoro::Task<std::optional<DiscoveredDevice>> ElegooCc2Discovery::discoverAt(QString address,
                                                                            quint16 targetPort) {
    co_return co_await UdpProbe::unicast(std::move(address), label, &ElegooCc2Discovery::parseResponse,
                                         payload, targetPort);
}
