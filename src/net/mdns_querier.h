#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QUdpSocket>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "net/dns_message.h"

// Asks multicast DNS questions on the local link and delivers every answer record as it arrives.
// Binds UDP 5353 shared with any responder on the machine (address reuse), or an ephemeral port
// when that is impossible (responders then answer it directly). Packets are read through
// DnsMessage::parse, which drops anything malformed.
//
// The destination and the interfaces are inputs: production uses the mDNS group 224.0.0.251:5353
// on the machine's interfaces; tests point it at a responder on a loopback address, where nothing
// is multicast.
class MdnsQuerier : public QObject {
    Q_OBJECT
public:
    struct Options {
        QHostAddress destination = QHostAddress(QStringLiteral("224.0.0.251"));
        quint16 destinationPort = 5353;
        // Where answers are received; port 0 binds an ephemeral port straight away.
        QHostAddress bindAddress = QHostAddress::AnyIPv4;
        quint16 bindPort = 5353;
        // Interfaces to join the group on and send from when the destination is multicast.
        QList<QNetworkInterface> interfaces;
    };

    // The up, running, multicast-capable interfaces with an IPv4 address, loopback excluded.
    static QList<QNetworkInterface> multicastInterfaces();
    // The mDNS group on every such interface.
    static Options localLink();

    explicit MdnsQuerier(Options options, QObject* parent = nullptr);
    ~MdnsQuerier() override;

    // Opens the socket; false (with a WARN line) when no port could be bound.
    bool start();
    // Closes the socket; pending lookups end with none.
    void stop();
    bool isRunning() const { return _socket != nullptr; }
    quint16 localPort() const;

    void ask(const QList<DnsQuestion>& questions);
    // A question not answered within this time is asked again (responders do not repeat a record
    // they multicast less than a second ago, so one question may go unanswered).
    static constexpr Duration askAgainAfter = std::chrono::seconds(1);

    // The first record of that name and type: one already received since start(), else the first
    // that arrives within `timeout` (the question is asked at once and again every
    // askAgainAfter), else none.
    QCoro::Task<std::optional<DnsRecord>> lookup(QString name, DnsType type, Duration timeout);

signals:
    void recordReceived(const DnsRecord& record);

private:
    struct PendingLookup;
    void _readPending();
    void _onRecord(const DnsRecord& record);
    static QString _key(const QString& name, quint16 type);

    Options _options;
    std::unique_ptr<QUdpSocket> _socket;
    QHash<QString, DnsRecord> _received;
    std::vector<std::shared_ptr<PendingLookup>> _lookups;
};
