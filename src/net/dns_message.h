#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

// The record types a DNS-SD browse needs.
enum class DnsType : quint16 { a = 1, ptr = 12, txt = 16, srv = 33, any = 255 };

struct DnsQuestion {
    QString name;
    quint16 type = 0;
};

// One answer record. Only the fields of its type are set; records of other types keep their
// name, type and time to live and nothing else.
struct DnsRecord {
    QString name;
    quint16 type = 0;
    quint32 ttl = 0;
    // PTR: the instance name. SRV: the target host.
    QString target;
    // SRV.
    quint16 priority = 0;
    quint16 weight = 0;
    quint16 port = 0;
    // A.
    QHostAddress address;
    // TXT: each character string as it stands (usually "key=value").
    QList<QByteArray> texts;
};

// A DNS message as multicast DNS uses it: questions out, answer, authority and additional records
// in (all three sections are read into `records`).
//
// Reading is bounded for packets from anyone on the LAN: a packet is at most 9000 bytes, a name at
// most 255 bytes in at most 128 labels, a compression pointer must point before the name that
// uses it (so no loop can form), section counts larger than the packet could hold, and records or
// names running past the end, reject the whole packet.
struct DnsMessage {
    static constexpr int maxPacketSize = 9000;

    quint16 id = 0;
    bool response = false;
    QList<DnsQuestion> questions;
    QList<DnsRecord> records;

    // A standard query for the questions (id 0, as multicast DNS asks). Names are written without
    // compression; a label longer than 63 bytes or a name longer than 255 bytes gives an empty
    // array.
    static QByteArray query(const QList<DnsQuestion>& questions);
    // A response carrying the records (for test responders); same limits as query().
    static QByteArray reply(const QList<DnsRecord>& records);
    // None for a malformed or oversized packet.
    static std::optional<DnsMessage> parse(const QByteArray& packet);
};
