/*
 * Tests the DNS message codec. Records written by reply() and query() must parse back unchanged,
 * compressed names must be followed only backwards, and malformed or oversized packets must be
 * rejected. Helpers assemble raw packets byte by byte so that each fault sits exactly where
 * intended.
 */
#include <gtest/gtest.h>

#include <QtEndian>

#include "net/dns_message.h"

namespace {

// Builds a record with a TTL of 120 and leaves the type-specific fields for the caller to fill.
DnsRecord record(QString name, DnsType type) {
    DnsRecord r;
    r.name = std::move(name);
    r.type = quint16(type);
    r.ttl = 120;
    return r;
}

// Builds a 12-byte header with ID zero. Flags, question count and answer count go at offsets 2, 4
// and 6 in network byte order, and the other counts stay zero.
QByteArray header(quint16 flags, quint16 questions, quint16 answers) {
    QByteArray out(12, '\0');
    qToBigEndian(flags, out.data() + 2);
    qToBigEndian(questions, out.data() + 4);
    qToBigEndian(answers, out.data() + 6);
    return out;
}

// An answer record header after a name: type, class IN, ttl 120, rdata length.
QByteArray recordTail(DnsType type, quint16 length) {
    QByteArray out(10, '\0');
    qToBigEndian(quint16(type), out.data());
    qToBigEndian(quint16(1), out.data() + 2);
    qToBigEndian(quint32(120), out.data() + 4);
    qToBigEndian(length, out.data() + 8);
    return out;
}

TEST(DnsMessageTest, ServiceRecordsSurviveARoundTrip) {
    auto ptr = record("_bambu-tunnel._tcp.local", DnsType::ptr);
    ptr.target = "Shop X1._bambu-tunnel._tcp.local";
    auto srv = record(ptr.target, DnsType::srv);
    srv.port = 990;
    srv.priority = 1;
    srv.weight = 2;
    srv.target = "bambu-01P00A123456789.local";
    auto a = record(srv.target, DnsType::a);
    a.address = QHostAddress("127.0.0.9");
    auto txt = record(ptr.target, DnsType::txt);
    // The trailing empty string checks that an empty TXT entry survives the round trip rather than
    // being dropped.
    txt.texts = {"sn=01P00A123456789", "model=BL-P001", ""};

    const auto parsed = DnsMessage::parse(DnsMessage::reply({ptr, srv, a, txt}));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->response);
    ASSERT_EQ(parsed->records.size(), 4);
    EXPECT_EQ(parsed->records[0].target, ptr.target);
    EXPECT_EQ(parsed->records[1].target, srv.target);
    EXPECT_EQ(parsed->records[1].port, 990);
    EXPECT_EQ(parsed->records[1].priority, 1);
    EXPECT_EQ(parsed->records[1].weight, 2);
    EXPECT_EQ(parsed->records[2].address, QHostAddress("127.0.0.9"));
    EXPECT_EQ(parsed->records[3].texts, txt.texts);

    const auto query = DnsMessage::parse(DnsMessage::query({{"_http._tcp.local", quint16(DnsType::ptr)}}));
    ASSERT_TRUE(query);
    EXPECT_FALSE(query->response);
    ASSERT_EQ(query->questions.size(), 1);
    EXPECT_EQ(query->questions[0].name, "_http._tcp.local");
    EXPECT_EQ(query->questions[0].type, quint16(DnsType::ptr));
}

TEST(DnsMessageTest, FollowsBackwardCompressionPointers) {
    // PTR "_http._tcp.local" → "printer" + pointer to the owner name at offset 12.
    QByteArray packet = header(0x8400, 0, 1);
    // The owner name starts at offset 12, right after the header. Labels of 5, 4 and 5 bytes, each
    // with its length byte, plus the root byte make 18 bytes.
    packet += QByteArray("\x05_http\x04_tcp\x05local\x00", 18);
    // Seven label bytes with their length byte, then the two-byte pointer 0xC00C to offset 12,
    // make up the 10 bytes of rdata.
    const QByteArray target = QByteArray("\x07printer\xC0\x0C", 10);
    packet += recordTail(DnsType::ptr, quint16(target.size())) + target;
    const auto parsed = DnsMessage::parse(packet);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->records.size(), 1);
    EXPECT_EQ(parsed->records[0].name, "_http._tcp.local");
    EXPECT_EQ(parsed->records[0].target, "printer._http._tcp.local");
}

TEST(DnsMessageTest, RejectsHostilePackets) {
    const QByteArray name = QByteArray("\x05local\x00", 7);
    const auto withRecord = [&](const QByteArray& owner, DnsType type, const QByteArray& data,
                                quint16 declaredLength) {
        return header(0x8400, 0, 1) + owner + recordTail(type, declaredLength) + data;
    };
    QByteArray longName;
    for (int i = 0; i < 5; ++i)
        longName += char(60) + QByteArray(60, 'a');
    longName += '\0';

    const struct {
        const char* what;
        QByteArray packet;
    } cases[] = {
        {"shorter than a header", QByteArray(11, '\0')},
        {"pointer to itself", withRecord(QByteArray("\xC0\x0C", 2), DnsType::a, QByteArray(4, '\1'), 4)},
        {"pointer forward", withRecord(QByteArray("\xC0\x20", 2), DnsType::a, QByteArray(4, '\1'), 4)},
        {"pointer past the end", withRecord(QByteArray("\xC0", 1), DnsType::a, {}, 0)},
        {"two pointers forming a loop", header(0x8400, 0, 1) +
                                            QByteArray("\x01"
                                                       "a\xC0\x0E\x01"
                                                       "b\xC0\x0C",
                                                       8) +
                                            recordTail(DnsType::a, 4) + QByteArray(4, '\1')},
        {"label past the end", header(0x8400, 0, 1) + QByteArray("\x3F"
                                                                 "abc",
                                                                 4)},
        {"name over 255 bytes", withRecord(longName, DnsType::a, QByteArray(4, '\1'), 4)},
        {"reserved label type", withRecord(QByteArray("\x80"
                                                      "a\x00",
                                                      3),
                                           DnsType::a, QByteArray(4, '\1'), 4)},
        {"rdata past the end", withRecord(name, DnsType::txt,
                                          QByteArray("\x03"
                                                     "abc",
                                                     4),
                                          40)},
        {"txt string past its record", withRecord(name, DnsType::txt,
                                                  QByteArray("\x09"
                                                             "abc",
                                                             4),
                                                  4)},
        {"A record of 5 bytes", withRecord(name, DnsType::a, QByteArray(5, '\1'), 5)},
        {"absurd counts", header(0x8400, 0xFFFF, 0xFFFF) + name},
        {"oversized packet", header(0x8400, 0, 0) + QByteArray(DnsMessage::maxPacketSize, '\0')},
    };
    // A pointer at offset 12 to offset 12, or to 0x20 beyond the name, is not strictly backwards.
    // 0x3F announces 63 label bytes where only 3 remain. A declared rdata of 40 bytes exceeds the
    // 4 present. A TXT length byte of 9 overruns its 4-byte record. An A record must be exactly 4
    // bytes, and 0x80 is a reserved label type.
    for (const auto& c : cases)
        EXPECT_FALSE(DnsMessage::parse(c.packet)) << c.what;
}

TEST(DnsMessageTest, RefusesToWriteNamesTooLongForTheWire) {
    // A 64-byte label exceeds the 63-byte label limit, so query() returns an empty array instead
    // of a packet, while 63 bytes is still written.
    EXPECT_TRUE(DnsMessage::query({{QString(64, 'a') + ".local", quint16(DnsType::ptr)}}).isEmpty());
    EXPECT_FALSE(DnsMessage::query({{QString(63, 'a') + ".local", quint16(DnsType::ptr)}}).isEmpty());
}

} // namespace
