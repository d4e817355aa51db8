#pragma once

#include <QList>
#include <QUdpSocket>

#include "net/dns_message.h"
#include "net/mdns_querier.h"

// A DNS-SD responder on a loopback address, for finders pointed at it with wire(): a PTR question
// gets the service's PTR records with the instances' SRV and A records as additional records;
// other questions get the records of that name and type. Nothing is multicast.
class FakeMdnsResponder {
public:
    explicit FakeMdnsResponder(const QString& address = QStringLiteral("127.0.0.71"));

    // Announces `instance`.`service` at host/ip: PTR, SRV (target `host`), the A record of `host`
    // and TXT. As with real responders, the instance name has no A record of its own. An empty
    // txt list announces no TXT record.
    void announce(const QString& service, const QString& instance, const QString& host, const QString& ip,
                  QList<QByteArray> txt = {});
    MdnsQuerier::Options wire() const;

    QList<DnsRecord> records;
    // This many of the next questions go unanswered, as a responder does not repeat records it
    // multicast less than a second ago.
    int unansweredQuestions = 0;

private:
    void _answer();
    QUdpSocket _socket;
};
