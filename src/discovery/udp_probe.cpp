/*
 * Sends UDP discovery datagrams and collects what the caller's parser accepts, either by
 * broadcasting from one socket per local IPv4 interface for a listening window, or by asking a
 * single address. Both paths bind sockets with address sharing on an ephemeral port, feed every
 * received datagram with its sender's address to the parser from a readyRead handler, and log
 * socket errors at debug level. broadcast gathers findings in a shared map while listenWindow
 * repeats the sends. unicast completes a one-shot on the first matching answer and then waits out
 * what is left of a 3 s budget.
 */
#include "discovery/udp_probe.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <memory>
#include <vector>

#include "core/app_logger.h"
#include "core/one_shot.h"
#include "discovery/listen_window.h"

namespace {

using namespace std::chrono_literals;

// Lets these sockets bind alongside other sockets that share the address.
constexpr auto socketMode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

// `boundTo` is used only in log text. `targets` holds one broadcast address for a bound interface,
// or every unbound interface's address for the wildcard socket.
struct BroadcastSocket {
    std::unique_ptr<QUdpSocket> socket;
    QString boundTo;
    QList<QHostAddress> targets;
};

QString senderText(const QNetworkDatagram& datagram) {
    QHostAddress sender = datagram.senderAddress();
    bool ok = false;
    const QHostAddress v4(sender.toIPv4Address(&ok));
    return ok ? v4.toString() : sender.toString();
}

// A failed send is only logged; the next round of the listen window tries again.
void send(QUdpSocket& socket, const QByteArray& payload, const QHostAddress& host, quint16 port,
          const QString& label) {
    if (socket.writeDatagram(payload, host, port) < 0)
        AppLogger::instance().debug(QStringLiteral("%1 send to %2:%3 failed: %4")
                                        .arg(label, host.toString())
                                        .arg(port)
                                        .arg(socket.errorString()));
}

} // namespace

QCoro::Task<QList<DiscoveredDevice>> UdpProbe::broadcast(DiscoveryToken cancellation, Duration duration,
                                                         QString label, DatagramParser parse,
                                                         QByteArray payload, quint16 port,
                                                         QList<LocalIPv4> interfaces) {
    // Each interface's socket sends to that interface's broadcast address only.
    std::vector<BroadcastSocket> sockets;
    // Broadcast addresses of interfaces whose own address could not be bound; they are served by
    // one wildcard socket instead.
    QList<QHostAddress> unboundTargets;
    for (const LocalIPv4& local : interfaces) {
        // Interfaces without a broadcast address are skipped entirely.
        if (local.broadcast.isNull())
            continue;
        BroadcastSocket entry{std::make_unique<QUdpSocket>(), local.address.toString(), {local.broadcast}};
        if (!entry.socket->bind(local.address, 0, socketMode)) {
            AppLogger::instance().debug(QStringLiteral("%1 bind on %2 failed: %3")
                                            .arg(label, entry.boundTo, entry.socket->errorString()));
            unboundTargets.append(local.broadcast);
            continue;
        }
        sockets.push_back(std::move(entry));
    }
    if (!unboundTargets.isEmpty()) {
        BroadcastSocket wildcard{std::make_unique<QUdpSocket>(), QStringLiteral("0.0.0.0"), unboundTargets};
        if (wildcard.socket->bind(QHostAddress::AnyIPv4, 0, socketMode))
            sockets.push_back(std::move(wildcard));
        else
            AppLogger::instance().debug(QStringLiteral("%1 bind on %2 failed: %3")
                                            .arg(label, wildcard.boundTo, wildcard.socket->errorString()));
    }
    // With no socket at all, the call returns an empty list at once and never listens.
    if (sockets.empty()) {
        AppLogger::instance().warn(
            QStringLiteral("%1 broadcast on :%2 — no usable socket").arg(label).arg(port));
        co_return {};
    }

    // Held by shared pointer because every readyRead handler keeps its own copy.
    auto found = std::make_shared<DiscoveredDeviceMap>();
    for (BroadcastSocket& entry : sockets) {
        // Multicast loopback is turned off on each socket.
        entry.socket->setSocketOption(QAbstractSocket::MulticastLoopbackOption, 0);
        QUdpSocket* socket = entry.socket.get();
        QObject::connect(socket, &QUdpSocket::readyRead, socket, [socket, parse, found] {
            while (socket->hasPendingDatagrams()) {
                // 65536 bytes covers the largest possible UDP payload, so no datagram is cut
                // short.
                const QNetworkDatagram datagram = socket->receiveDatagram(65536);
                if (auto device = parse(datagram.data(), senderText(datagram)))
                    found->insert(*device);
            }
        });
        QObject::connect(
            socket, &QUdpSocket::errorOccurred, socket, [socket, label, boundTo = entry.boundTo] {
                AppLogger::instance().debug(
                    QStringLiteral("%1 socket %2 error: %3").arg(label, boundTo, socket->errorString()));
            });
    }

    // Sends at once and then every second until `duration` passes. Capturing `sockets` by
    // reference holds because this frame awaits the window before the vector is destroyed.
    co_await listenWindow(duration, 1s, cancellation, [&] {
        for (BroadcastSocket& entry : sockets) {
            for (const QHostAddress& target : entry.targets)
                send(*entry.socket, payload, target, port, label);
        }
    });
    co_return found->values();
}

QCoro::Task<std::optional<DiscoveredDevice>>
UdpProbe::unicast(QString host, QString label, DatagramParser parse, QByteArray payload, quint16 port) {
    // A hostname or IPv6 text does not parse as an IPv4 address, so it is rejected here before any
    // socket is made.
    const QHostAddress address(host);
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
        AppLogger::instance().warn(
            QStringLiteral("%1 unicast to %2:%3 failed: not an IPv4 address").arg(label, host).arg(port));
        co_return std::nullopt;
    }
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0, socketMode)) {
        AppLogger::instance().warn(QStringLiteral("%1 unicast to %2:%3 failed: %4")
                                       .arg(label, host)
                                       .arg(port)
                                       .arg(socket.errorString()));
        co_return std::nullopt;
    }
    // Shared because the readyRead handler keeps a copy of it.
    auto answer = std::make_shared<OneShot<std::optional<DiscoveredDevice>>>();
    // The handler captures the socket by reference; the connection is tied to the socket, so it
    // ends when the socket is destroyed on return.
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&socket, parse, answer, host] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = socket.receiveDatagram(65536);
            const QString sender = senderText(datagram);
            auto device = parse(datagram.data(), sender);
            // Only the probed printer's own answer counts.
            if (device && (sender == host || device->ip == host)) {
                // Later datagrams still queued are left unread.
                answer->complete(device);
                return;
            }
        }
    });
    QObject::connect(&socket, &QUdpSocket::errorOccurred, &socket, [&socket, label] {
        AppLogger::instance().debug(
            QStringLiteral("%1 unicast socket error: %2").arg(label, socket.errorString()));
    });

    Clock& clock = appClock();
    const qint64 start = clock.monotonicMs();
    // Sends at about 0, 750 and 1500 ms, and stops resending as soon as an answer has arrived.
    for (int attempt = 0; attempt < 3 && !answer->isDone(); ++attempt) {
        if (attempt > 0) {
            co_await clock.sleep(750ms);
            if (answer->isDone())
                break;
        }
        // A send failure ends the probe at once, with no further tries.
        if (socket.writeDatagram(payload, address, port) < 0) {
            AppLogger::instance().warn(QStringLiteral("%1 unicast to %2:%3 failed: %4")
                                           .arg(label, host)
                                           .arg(port)
                                           .arg(socket.errorString()));
            co_return std::nullopt;
        }
    }
    // Whatever is left of the 3000 ms budget. After three sends ending near 1500 ms, about 1500 ms
    // remain; the value never drops below zero.
    const Duration left = std::max(Duration(0), Duration(3000 - (clock.monotonicMs() - start)));
    try {
        co_return co_await answer->wait(left, QStringLiteral("no answer"));
    } catch (const TimeoutError&) {
        co_return std::nullopt;
    }
}
