/*
 * Sends DNS queries over UDP, by default to a multicast group on each chosen interface, and caches
 * answered records under a lower-cased "name/type" key. lookup is a coroutine that answers from
 * that cache, or registers a PendingLookup, asks and waits. _readPending parses incoming
 * datagrams, and _onRecord updates the cache and completes matching waits. start must succeed
 * before ask or lookup send anything, and stop, also run by the destructor, drops the socket and
 * cache and ends every wait with no record.
 */
#include "net/mdns_querier.h"

#include <QNetworkDatagram>
#include <QPointer>

#include "core/app_logger.h"
#include "core/one_shot.h"

namespace {
// Answers remembered for lookups; a LAN flooding us with names cannot grow it further.
constexpr qsizetype maxRemembered = 1024;
} // namespace

// One waiting lookup: _onRecord completes its outcome with a record under `key`, stop with none.
struct MdnsQuerier::PendingLookup {
    QString key;
    OneShot<std::optional<DnsRecord>> outcome;
};

QList<QNetworkInterface> MdnsQuerier::multicastInterfaces() {
    QList<QNetworkInterface> result;
    // Keeps interfaces that are up, running, multicast-capable and not loopback, with a
    // non-loopback IPv4 address; the break adds each interface once.
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
            !flags.testFlag(QNetworkInterface::CanMulticast) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol && !entry.ip().isLoopback()) {
                result.append(iface);
                break;
            }
        }
    }
    return result;
}

MdnsQuerier::Options MdnsQuerier::localLink() {
    Options options;
    options.interfaces = multicastInterfaces();
    return options;
}

MdnsQuerier::MdnsQuerier(Options options, QObject* parent) : QObject(parent), _options(std::move(options)) {}

MdnsQuerier::~MdnsQuerier() {
    stop();
}

bool MdnsQuerier::start() {
    if (_socket)
        return true;
    auto socket = std::make_unique<QUdpSocket>();
    const auto mode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;
    // If the configured port cannot be bound, a fresh socket retries on an ephemeral port, unless
    // port 0 was what failed.
    if (!socket->bind(_options.bindAddress, _options.bindPort, mode)) {
        const QString firstError = socket->errorString();
        socket = std::make_unique<QUdpSocket>();
        if (_options.bindPort == 0 || !socket->bind(_options.bindAddress, 0, mode)) {
            AppLogger::instance().warn(
                QStringLiteral("mDNS: could not open a socket: %1").arg(socket->errorString()));
            return false;
        }
        AppLogger::instance().debug(QStringLiteral("mDNS: port %1 unavailable (%2), listening on %3")
                                        .arg(_options.bindPort)
                                        .arg(firstError)
                                        .arg(socket->localPort()));
    }
    // A failed join on one interface is only logged; the others and the start go on.
    if (_options.destination.isMulticast()) {
        for (const QNetworkInterface& iface : _options.interfaces) {
            if (!socket->joinMulticastGroup(_options.destination, iface))
                AppLogger::instance().debug(
                    QStringLiteral("mDNS: could not join %1 on %2: %3")
                        .arg(_options.destination.toString(), iface.name(), socket->errorString()));
        }
    }
    connect(socket.get(), &QUdpSocket::readyRead, this, &MdnsQuerier::_readPending);
    _socket = std::move(socket);
    return true;
}

void MdnsQuerier::stop() {
    if (_socket) {
        _socket->disconnect(this);
        _socket->close();
        _socket.reset();
    }
    _received.clear();
    // The list is taken out before completing, so anything a completion does to `_lookups` cannot
    // disturb this walk.
    for (const auto& pending : std::exchange(_lookups, {}))
        pending->outcome.complete(std::nullopt);
}

quint16 MdnsQuerier::localPort() const {
    return _socket ? _socket->localPort() : 0;
}

void MdnsQuerier::ask(const QList<DnsQuestion>& questions) {
    if (!_socket)
        return;
    const QByteArray packet = DnsMessage::query(questions);
    if (packet.isEmpty())
        return;
    if (_options.destination.isMulticast()) {
        // The query goes out once per interface; with no interfaces nothing is sent.
        for (const QNetworkInterface& iface : _options.interfaces) {
            _socket->setMulticastInterface(iface);
            _socket->writeDatagram(packet, _options.destination, _options.destinationPort);
        }
    } else {
        _socket->writeDatagram(packet, _options.destination, _options.destinationPort);
    }
}

QCoro::Task<std::optional<DnsRecord>> MdnsQuerier::lookup(QString name, DnsType type, Duration timeout) {
    const QString key = _key(name, quint16(type));
    // The querier may be destroyed while the coroutine is suspended, so every access after a
    // suspension goes through self.
    QPointer<MdnsQuerier> self(this);
    Clock& clock = appClock();
    const qint64 deadline = clock.monotonicMs() + timeout.count();
    for (;;) {
        if (!self)
            co_return std::nullopt;
        if (const auto it = self->_received.constFind(key); it != self->_received.constEnd())
            co_return *it;
        const qint64 left = deadline - clock.monotonicMs();
        if (!self->_socket || left <= 0)
            co_return std::nullopt;
        auto pending = std::make_shared<PendingLookup>();
        pending->key = key;
        self->_lookups.push_back(pending);
        self->ask({{name, quint16(type)}});
        std::optional<DnsRecord> record;
        bool unanswered = false;
        // The wait is capped at askAgainAfter so an unanswered question is repeated: with 2500 ms
        // left and askAgainAfter of 1000 ms, the query is sent three times before the deadline.
        try {
            record = co_await pending->outcome.wait(Duration(std::min<qint64>(left, askAgainAfter.count())),
                                                    QStringLiteral("mDNS lookup"));
        } catch (const TimeoutError&) {
            // A timeout only means ask again; the loop rechecks the cache and the deadline.
            unanswered = true;
        }
        if (self)
            std::erase(self->_lookups, pending);
        // An answer, or none because the querier stopped.
        if (!unanswered)
            co_return record;
    }
}

void MdnsQuerier::_readPending() {
    QPointer<MdnsQuerier> self(this);
    while (self && _socket && _socket->hasPendingDatagrams()) {
        // Reading one byte more than maxPacketSize lets an oversized datagram arrive longer than
        // the limit instead of cut to it.
        const QNetworkDatagram datagram = _socket->receiveDatagram(DnsMessage::maxPacketSize + 1);
        const auto message = DnsMessage::parse(datagram.data());
        if (!message || !message->response)
            continue;
        for (const DnsRecord& record : message->records) {
            // A slot on recordReceived may destroy the querier, so the loop stops once self is
            // gone.
            _onRecord(record);
            if (!self)
                return;
        }
    }
}

void MdnsQuerier::_onRecord(const DnsRecord& record) {
    const QString key = _key(record.name, record.type);
    // A TTL of 0 withdraws the record; otherwise the first record for a key stays cached, and
    // later ones neither replace it nor grow the cache past maxRemembered, though they still
    // complete waiting lookups.
    if (record.ttl == 0) {
        _received.remove(key);
    } else if (!_received.contains(key) && _received.size() < maxRemembered) {
        _received.insert(key, record);
    }
    if (record.ttl != 0) {
        for (const auto& pending : _lookups) {
            if (pending->key == key)
                pending->outcome.complete(record);
        }
    }
    emit recordReceived(record);
}

QString MdnsQuerier::_key(const QString& name, quint16 type) {
    // For example "Printer.local." with type 1 gives "printer.local/1", so case and a trailing dot
    // do not matter.
    QString normalised = name.toLower();
    if (normalised.endsWith(QLatin1Char('.')))
        normalised.chop(1);
    return normalised + QLatin1Char('/') + QString::number(type);
}
