/*
 * A DNS responder over unicast UDP. announce adds PTR, SRV, A and optional TXT records to the
 * public list, and wire gives a querier this socket's address and port. Each incoming query is
 * answered from that list, back to its sender.
 */
#include "support/fake_mdns_responder.h"

#include <QNetworkDatagram>

namespace {

DnsRecord record(const QString& name, DnsType type) {
    DnsRecord r;
    r.name = name;
    r.type = quint16(type);
    r.ttl = 120;
    return r;
}

} // namespace

FakeMdnsResponder::FakeMdnsResponder(const QString& address) {
    // Port 0 lets the system choose a free port; wire() reads it back from the socket.
    _socket.bind(QHostAddress(address), 0);
    QObject::connect(&_socket, &QUdpSocket::readyRead, [this] { _answer(); });
}

void FakeMdnsResponder::announce(const QString& service, const QString& instance, const QString& host,
                                 const QString& ip, QList<QByteArray> txt) {
    auto ptr = record(service, DnsType::ptr);
    ptr.target = instance + "." + service;
    auto srv = record(ptr.target, DnsType::srv);
    srv.target = host;
    srv.port = 80;
    auto a = record(host, DnsType::a);
    a.address = QHostAddress(ip);
    records << ptr << srv << a;
    if (!txt.isEmpty()) {
        auto t = record(ptr.target, DnsType::txt);
        t.texts = std::move(txt);
        records << t;
    }
}

MdnsQuerier::Options FakeMdnsResponder::wire() const {
    MdnsQuerier::Options o;
    o.destination = _socket.localAddress();
    o.destinationPort = _socket.localPort();
    o.bindAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    o.bindPort = 0;
    return o;
}

void FakeMdnsResponder::_answer() {
    while (_socket.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = _socket.receiveDatagram();
        const auto query = DnsMessage::parse(datagram.data());
        // Unparsable datagrams and responses are skipped without an answer and without using up
        // unansweredQuestions.
        if (!query || query->response)
            continue;
        // Each skipped query counts once, however many questions it holds.
        if (unansweredQuestions > 0) {
            --unansweredQuestions;
            continue;
        }
        QList<DnsRecord> answer;
        for (const DnsQuestion& q : query->questions) {
            for (const DnsRecord& r : records) {
                if (r.name.compare(q.name, Qt::CaseInsensitive) == 0 && r.type == q.type)
                    answer << r;
            }
            // A PTR question also takes every SRV record, whichever service it belongs to, and
            // every A record whose name ends in .local and has no "._" part. So one announced
            // instance answers a PTR query with its PTR, SRV and A records, in that order; TXT
            // comes only when asked for by name and type.
            if (q.type == quint16(DnsType::ptr)) {
                for (const DnsRecord& r : records) {
                    if (r.type == quint16(DnsType::srv) ||
                        (r.type == quint16(DnsType::a) && r.name.endsWith(".local") &&
                         !r.name.contains("._")))
                        answer << r;
                }
            }
        }
        // A query with nothing matching gets no reply at all.
        if (!answer.isEmpty())
            _socket.writeDatagram(DnsMessage::reply(answer), datagram.senderAddress(), datagram.senderPort());
    }
}
