/*
 * Drives the fake Moonraker script through JsonLinePeer commands. Printers are added on a fresh
 * loopback address at port 7125, then changed, read, or switched off and on by id. Their request
 * records become a readable log, and a refused command raises RorediError.
 */
#include "support/fake_moonraker.h"

#include "core/roredi_error.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"

FakeMoonraker::FakeMoonraker(QObject* parent)
    : JsonLinePeer(QStringLiteral("fake Moonraker"), scriptPath(), parent) {}

QString FakeMoonraker::scriptPath() {
    return sourceRoot() + QStringLiteral("/tests/peers/moonraker/moonraker.py");
}

QString FakeMoonraker::addPrinter(Json spec) {
    // A camera on the printer's web server needs port 80 of the same address too: an address
    // where it is taken is refused by the peer and another one tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString address = MosquittoBroker::freeLoopbackAddress(7125);
        spec["host"] = toStd(address);
        spec["port"] = 7125;
        spec["cmd"] = "add";
        // A missing or false "ok" counts as a refusal, and the next address is tried.
        if (command(spec).value("ok", false))
            return address;
    }
    throw RorediError(QStringLiteral("fake Moonraker could not add a printer"));
}

void FakeMoonraker::set(const QString& id, Json changes) {
    changes["cmd"] = "set";
    changes["id"] = toStd(id);
    if (!command(changes).value("ok", false))
        throw RorediError(QStringLiteral("fake Moonraker refused ") + dumpJsonText(changes));
}

Json FakeMoonraker::get(const QString& id) {
    return command(Json{{"cmd", "get"}, {"id", toStd(id)}});
}

void FakeMoonraker::setOnline(const QString& id, bool online) {
    const Json ack = command(Json{{"cmd", online ? "online" : "offline"}, {"id", toStd(id)}});
    if (!ack.value("ok", false))
        throw RorediError(
            QStringLiteral("fake Moonraker could not switch %1: %2").arg(id, toQ(ack.value("error", ""))));
}

QStringList FakeMoonraker::requestLog(const QString& printer) {
    QStringList log;
    // Reads this printer's "request" records through recordsOf; a record lacking a method or path
    // shows that field empty.
    for (const Json& r : recordsOf(QStringLiteral("request"), printer))
        log << QStringLiteral("%1 %2").arg(toQ(r.value("method", "")), toQ(r.value("path", "")));
    return log;
}
