#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <memory>

#include "discovery/elegoo_cc2_discovery.h"
#include "discovery/elegoo_discovery.h"
#include "discovery/elegoo_sdcp_discovery.h"
#include "support/coro_test.h"

namespace {

// A printer's discovery port on its own loopback address: answers every datagram with `answer`.
class UdpAnswerer {
public:
    UdpAnswerer(const QString& address, quint16 port, QByteArray answer) : _answer(std::move(answer)) {
        EXPECT_TRUE(_socket.bind(QHostAddress(address), port)) << address.toStdString();
        QObject::connect(&_socket, &QUdpSocket::readyRead, [this] {
            while (_socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = _socket.receiveDatagram();
                received << datagram.data();
                _socket.writeDatagram(_answer, datagram.senderAddress(), datagram.senderPort());
            }
        });
    }
    quint16 port() const { return _socket.localPort(); }
    QList<QByteArray> received;

private:
    QUdpSocket _socket;
    QByteArray _answer;
};

TEST(ElegooDiscoveryTest, SdcpAnswers) {
    const auto onlyAttributes = ElegooSdcpDiscovery::parseResponse(
        R"({"Data":{"Attributes":{"MachineName":"Centauri Carbon","MainboardIP":"127.0.0.40"}}})", "");
    ASSERT_TRUE(onlyAttributes);
    EXPECT_EQ(onlyAttributes->ip, "127.0.0.40");
    EXPECT_EQ(onlyAttributes->serial, "elegoo-127.0.0.40");
    EXPECT_EQ(onlyAttributes->name, "Centauri Carbon");
    EXPECT_EQ(onlyAttributes->model, QStringLiteral("Centauri Carbon"));
    EXPECT_EQ(onlyAttributes->elegooProtocol, ElegooProtocol::cc1);

    const auto full = ElegooSdcpDiscovery::parseResponse(
        R"({"Data":{"MainboardID":" ab12 ","Name":"Shop CC","MachineName":7,"MainboardIP":"127.0.0.99"}})",
        "127.0.0.41");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->serial, "ab12");
    EXPECT_EQ(full->name, "Shop CC");
    EXPECT_EQ(full->model, QStringLiteral("7"));
    EXPECT_EQ(full->ip, "127.0.0.41");

    const std::pair<const char*, const char*> refused[] = {
        {R"({"Data":{"Attributes":{"MainboardIP":"127.0.0.40"}}})", ""},
        {R"({"Data":[1]})", "127.0.0.1"},
        {"M99999", "127.0.0.1"},
        {R"({"Data":{"MainboardID":"x"}})", ""},
    };
    for (const auto& [bytes, sender] : refused)
        EXPECT_FALSE(ElegooSdcpDiscovery::parseResponse(bytes, sender)) << bytes;
}

TEST(ElegooDiscoveryTest, Cc2Answers) {
    const auto noSerial = ElegooCc2Discovery::parseResponse(
        R"({"id":0,"result":{"host_name":"","token_status":1,"lan_status":1}})", "127.0.0.42");
    EXPECT_FALSE(noSerial) << "an empty host name is no name";
    const auto bare =
        ElegooCc2Discovery::parseResponse(R"({"result":{"machine_model":"CC2"}})", "127.0.0.42");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->serial, "elegoo-127.0.0.42");
    EXPECT_EQ(bare->name, "CC2");
    const auto modelless = ElegooCc2Discovery::parseResponse(R"({"result":{"sn":"F01E0000"}})", "127.0.0.42");
    ASSERT_TRUE(modelless);
    EXPECT_EQ(modelless->model, QStringLiteral("Centauri Carbon 2"));
    EXPECT_EQ(modelless->elegooProtocol, ElegooProtocol::cc2);
    EXPECT_FALSE(ElegooCc2Discovery::parseResponse(R"({"result":{"sn":"F01E"}})", ""));
    EXPECT_FALSE(ElegooCc2Discovery::parseResponse(R"({"result":"ok"})", "127.0.0.42"));
}

TEST(ElegooDiscoveryTest, AtOneAddressTheCarbon2AnswerWins) {
    UdpAnswerer sdcp("127.0.0.43", 0, R"({"Data":{"MainboardID":"SDCP1","MachineName":"Centauri Carbon"}})");
    UdpAnswerer cc2("127.0.0.43", 0, R"({"result":{"sn":"CC2SN","machine_model":"Centauri Carbon 2"}})");
    const auto device = runTask(ElegooDiscovery::discoverAt("127.0.0.43", {sdcp.port(), cc2.port()}));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->serial, "CC2SN");
    EXPECT_EQ(sdcp.received.front(), "M99999");
    EXPECT_EQ(cc2.received.front(), R"({"id":0,"method":7000})");
}

TEST(ElegooDiscoveryTest, BroadcastsMergeBothKinds) {
    // Two printers, each answering on the interface's "broadcast" address; both protocols on
    // the same ports of their own address.
    UdpAnswerer carbon("127.0.0.44", 0,
                       R"({"Data":{"MainboardID":"SDCP1","MachineName":"Centauri Carbon"}})");
    UdpAnswerer carbon2("127.0.0.45", 0, R"({"result":{"sn":"CC2SN"}})");
    UdpAnswerer carbonSilentCc2("127.0.0.44", carbon2.port(), "not json");
    UdpAnswerer carbon2SilentSdcp("127.0.0.45", carbon.port(), "M99999");
    const QList<LocalIPv4> interfaces = {
        {"lo-a", QHostAddress("127.0.0.46"), QHostAddress("127.0.0.44"), false},
        {"lo-b", QHostAddress("127.0.0.47"), QHostAddress("127.0.0.45"), false},
    };
    const auto devices = runTask(ElegooDiscovery::discover(std::chrono::milliseconds(1200), {}, interfaces,
                                                           {carbon.port(), carbon2.port()}));
    QStringList found;
    for (const auto& d : devices)
        found << d.deviceKey() + " " + d.serial + " " + elegooProtocolWire(*d.elegooProtocol);
    EXPECT_EQ(found,
              (QStringList{"elegoo:127.0.0.44 SDCP1 elegoo_cc1", "elegoo:127.0.0.45 CC2SN elegoo_cc2"}));
}

} // namespace
