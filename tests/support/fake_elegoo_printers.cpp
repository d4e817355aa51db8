/*
 * Drives the fake Elegoo printers script through JsonLinePeer commands. addPrinter finds a
 * loopback address where every port of the printer's kind can be bound, then sends an add; set,
 * get and connections act on one printer by id. A failed add or refused set raises RorediError.
 */
#include "support/fake_elegoo_printers.h"

#include <QHostAddress>
#include <QTcpServer>

#include "core/roredi_error.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"

namespace {

// Binds a throwaway server to each port in turn and fails at the first one that cannot be bound;
// each server closes as it leaves scope, so the port is free again for the peer.
bool portsFree(const QString& address, const QList<int>& ports) {
    for (int port : ports) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress(address), static_cast<quint16>(port)))
            return false;
    }
    return true;
}

} // namespace

FakeElegooPrinters::FakeElegooPrinters(QObject* parent)
    : JsonLinePeer(QStringLiteral("fake Elegoo printers"), scriptPath(), parent) {}

QString FakeElegooPrinters::scriptPath() {
    return sourceRoot() + QStringLiteral("/tests/peers/elegoo/elegoo_printers.py");
}

QString FakeElegooPrinters::addPrinter(Json spec) {
    const std::string kind = spec.value("kind", "sdcp");
    QList<int> ports;
    if (kind == "sdcp")
        ports = {spec.value("port", 3030), spec.value("cameraPort", 3031)};
    else if (kind == "cc2")
        ports = {spec.value("mqttPort", 1883), spec.value("httpPort", 80), spec.value("cameraPort", 8080)};
    else
        ports = {spec.value("port", 8000)};
    // The address is chosen by the first port alone, so the other ports are probed here. A taken
    // port or a refused add moves on to another address, for up to 20 tries.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString address = MosquittoBroker::freeLoopbackAddress(static_cast<quint16>(ports.first()));
        if (!portsFree(address, ports))
            continue;
        spec["host"] = toStd(address);
        spec["cmd"] = "add";
        const Json ack = command(spec);
        if (ack.value("ok", false))
            return address;
    }
    throw RorediError(QStringLiteral("fake Elegoo printers could not add ") + dumpJsonText(spec));
}

void FakeElegooPrinters::set(const QString& id, Json changes) {
    changes["cmd"] = "set";
    changes["id"] = toStd(id);
    const Json ack = command(changes);
    if (!ack.value("ok", false))
        throw RorediError(QStringLiteral("fake Elegoo printers refused ") + dumpJsonText(changes));
}

Json FakeElegooPrinters::get(const QString& id) {
    return command(Json{{"cmd", "get"}, {"id", toStd(id)}});
}

Json FakeElegooPrinters::connections(const QString& id, const QString& kind) {
    const Json state = get(id);
    const Json& all = state.value("connections", Json::object());
    const auto it = all.find(toStd(kind));
    // A kind the printer never reported counts as zero open, max and total.
    return it == all.end() ? Json{{"open", 0}, {"max", 0}, {"total", 0}} : *it;
}
