/*
 * Searches for Bambu printers with SSDP M-SEARCH datagrams and turns each reply into a
 * DiscoveredDevice. discover binds the listening port (or any free port), joins the multicast
 * group when the target is one, and sends the search through listenWindow. Meanwhile a readyRead
 * handler parses every datagram into a map keyed by serial. discoverAt sends up to four unicast
 * searches to one IPv4 address and takes the first parseable reply from that address.
 * parseResponse does the text work: USN gives the serial, and the DevModel and DevName headers
 * give the model and name.
 */
#include "discovery/bambu_ssdp_discovery.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QUdpSocket>

#include <memory>

#include "core/app_logger.h"
#include "core/bambu_lan_serial.h"
#include "core/bambu_ostrel_make.h"
#include "core/one_shot.h"
#include "discovery/listen_window.h"

namespace {

using namespace std::chrono_literals;

// Lets this socket bind port 2021 even when another socket already holds it, so two searches or
// another SSDP client can coexist.
constexpr auto socketMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

QString senderText(const QNetworkDatagram& datagram) {
    bool ok = false;
    const QHostAddress v4(datagram.senderAddress().toIPv4Address(&ok));
    return ok ? v4.toString() : datagram.senderAddress().toString();
}

// Returns the first capture trimmed, or nullopt when the header is absent. A present but blank
// header gives an empty string, not nullopt.
std::optional<QString> headerValue(const QString& text, const QRegularExpression& pattern) {
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).trimmed();
}

// A failed send is only logged; the search continues with the next scheduled send.
void sendSearch(QUdpSocket& socket, const QByteArray& message, const QHostAddress& target, quint16 port) {
    if (socket.writeDatagram(message, target, port) < 0)
        AppLogger::instance().error(QStringLiteral("Bambu SSDP send failed: %1").arg(socket.errorString()));
}

} // namespace

// HOST always carries port 2021, whatever port the datagram is actually sent to. MX 3 lets
// responders delay their answer by up to 3 s.
QByteArray BambuSsdpDiscovery::searchMessage(const QString& host) {
    return QStringLiteral("M-SEARCH * HTTP/1.1\r\n"
                          "HOST: %1:2021\r\n"
                          "MAN: \"ssdp:discover\"\r\n"
                          "MX: 3\r\n"
                          "ST: urn:bambulab-com:device:3dprinter:1\r\n"
                          "\r\n")
        .arg(host)
        .toUtf8();
}

std::optional<DiscoveredDevice> BambuSsdpDiscovery::parseResponse(const QString& text,
                                                                  const QString& senderAddress) {
    // A quick filter: any reply that never mentions "bambu", in any case, is dropped before the
    // regular expressions run.
    if (!text.toLower().contains(QStringLiteral("bambu")))
        return std::nullopt;
    static const QRegularExpression usnPattern(QStringLiteral(R"(USN:\s*(?:uuid:)?([^\s\r\n]+))"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression modelPattern(
        QStringLiteral(R"(DevModel\.bambu\.com:\s*(.+?)(?:\r\n|\n|$))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression namePattern(
        QStringLiteral(R"(DevName\.bambu\.com:\s*(.+?)(?:\r\n|\n|$))"),
        QRegularExpression::CaseInsensitiveOption);
    auto usn = headerValue(text, usnPattern);
    if (!usn)
        return std::nullopt;
    QString serial = *usn;
    // The USN usually continues after "::". For example,
    // "01P00A123456789::urn:bambulab-com:device:3dprinter:1" is cut to "01P00A123456789".
    if (const qsizetype cut = serial.indexOf(QStringLiteral("::")); cut >= 0)
        serial = serial.left(cut);
    if (serial.startsWith(QStringLiteral("uuid:"), Qt::CaseInsensitive))
        serial = serial.mid(5);
    // An unrecognised serial still yields a device, keyed "unknown-<sender>", so such replies
    // collapse to one device per address.
    if (!looksLikeBambuLanSerial(serial))
        serial = QStringLiteral("unknown-") + senderAddress;

    DiscoveredDevice device;
    device.type = PrinterType::bambu;
    device.serial = serial;
    device.ip = senderAddress;
    device.model = headerValue(text, modelPattern);
    // The name comes from DevName if present, then from the make name for the model, then from the
    // serial.
    if (auto name = headerValue(text, namePattern))
        device.name = *name;
    else
        device.name = device.model ? BambuOstrelMake::toOstrelName(device.model) : serial;
    return device;
}

QCoro::Task<QList<DiscoveredDevice>>
BambuSsdpDiscovery::discover(Duration duration, DiscoveryToken cancellation, BambuSsdpWire wire) {
    QUdpSocket socket;
    // If port 2021 is taken, an ephemeral port is used instead. SSDP replies to a search are
    // unicast back to the sending port, so the answers still arrive.
    if (!socket.bind(QHostAddress::AnyIPv4, wire.listenPort, socketMode)) {
        AppLogger::instance().warn(QStringLiteral("SSDP bind on port %1 failed (%2), trying alternate port")
                                       .arg(wire.listenPort)
                                       .arg(socket.errorString()));
        if (!socket.bind(QHostAddress::AnyIPv4, 0, socketMode)) {
            AppLogger::instance().error(
                QStringLiteral("Bambu SSDP discovery failed: %1").arg(socket.errorString()));
            co_return {};
        }
    }
    // A failed join is only a warning; the search is still sent, and unicast replies still arrive.
    if (wire.target.isMulticast() && !socket.joinMulticastGroup(wire.target))
        AppLogger::instance().warn(
            QStringLiteral("SSDP multicast join failed: %1").arg(socket.errorString()));

    // By serial, first-stored order.
    auto serials = std::make_shared<QStringList>();
    // QHash has no order, so `serials` records first-seen order. A later reply with the same
    // serial replaces the stored device but keeps its position.
    auto devices = std::make_shared<QHash<QString, DiscoveredDevice>>();
    // The handler refers to the local socket. The socket is also the connection's context, so the
    // connection ends when the socket is destroyed at the coroutine's end.
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&socket, serials, devices] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram(65536);
            auto device = parseResponse(QString::fromUtf8(datagram.data()), senderText(datagram));
            if (!device)
                continue;
            if (!devices->contains(device->serial))
                serials->append(device->serial);
            devices->insert(device->serial, *device);
        }
    });

    // HOST names the multicast group for a multicast search, otherwise the single target address.
    const QByteArray message =
        searchMessage(wire.target.isMulticast() ? multicastGroup : wire.target.toString());
    co_await listenWindow(duration, 3s, cancellation,
                          [&] { sendSearch(socket, message, wire.target, wire.targetPort); });
    QList<DiscoveredDevice> result;
    for (const QString& serial : *serials)
        result.append(devices->value(serial));
    co_return result;
}

QCoro::Task<std::optional<DiscoveredDevice>> BambuSsdpDiscovery::discoverAt(QString address, Duration timeout,
                                                                            DiscoveryToken cancellation,
                                                                            quint16 targetPort) {
    const QHostAddress target(address);
    // Only IPv4 text is accepted; a hostname or IPv6 address returns nullopt without a log line.
    if (target.protocol() != QAbstractSocket::IPv4Protocol)
        co_return std::nullopt;
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0, socketMode)) {
        AppLogger::instance().error(
            QStringLiteral("Bambu SSDP discovery failed: %1").arg(socket.errorString()));
        co_return std::nullopt;
    }
    auto answer = std::make_shared<OneShot<DiscoveredDevice>>();
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&socket, answer, address] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram(65536);
            const QString sender = senderText(datagram);
            // Only the asked printer's own answer counts.
            if (sender != address)
                continue;
            if (auto device = parseResponse(QString::fromUtf8(datagram.data()), sender)) {
                answer->complete(*device);
                // The first parseable answer settles `answer`; the rest of the queue is left
                // unread.
                return;
            }
        }
    });

    Clock& clock = appClock();
    const qint64 start = clock.monotonicMs();
    const QByteArray message = searchMessage(address);
    // Up to four sends 120 ms apart, about 360 ms of sleep in all. Sending stops early once an
    // answer arrives. A cancelled token throws before a send.
    for (int attempt = 0; attempt < 4 && !answer->isDone(); ++attempt) {
        if (attempt > 0)
            co_await clock.sleep(120ms);
        throwIfCancelled(cancellation);
        sendSearch(socket, message, target, targetPort);
    }
    // Time spent sending counts against `timeout`. For example, 2000 ms minus 360 ms leaves 1640
    // ms for the wait, and the result is never below zero.
    const Duration left = std::max(Duration(0), Duration(timeout.count() - (clock.monotonicMs() - start)));
    std::optional<DiscoveredDevice> device;
    try {
        // A timeout is caught, so silence gives nullopt and the warning below.
        device = co_await answer->wait(left, QStringLiteral("no SSDP answer"));
    } catch (const TimeoutError&) {
    }
    if (device) {
        AppLogger::instance().info(QStringLiteral("SSDP unicast %1 → serial=%2 model=%3")
                                       .arg(address, device->serial, device->model.value_or(QString())));
    } else {
        AppLogger::instance().warn(
            QStringLiteral("SSDP unicast to %1 returned no Bambu response").arg(address));
    }
    co_return device;
}
