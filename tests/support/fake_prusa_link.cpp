/*
 * Drives the fake PrusaLink script through JsonLinePeer commands. Printers are added on a free
 * loopback address, then changed and read by id, and their request records become a log that
 * includes status codes. A refused command raises RorediError.
 */
#include "support/fake_prusa_link.h"

#include "core/roredi_error.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"

FakePrusaLink::FakePrusaLink(QObject* parent)
    : JsonLinePeer(QStringLiteral("fake PrusaLink"), scriptPath(), parent) {}

QString FakePrusaLink::scriptPath() {
    return sourceRoot() + QStringLiteral("/tests/peers/prusalink/prusalink.py");
}

QString FakePrusaLink::addPrinter(Json spec) {
    const int port = spec.value("port", 80);
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The address is chosen for the requested port, 80 by default; up to 20 addresses are
        // tried before giving up.
        const QString address = MosquittoBroker::freeLoopbackAddress(static_cast<quint16>(port));
        spec["host"] = toStd(address);
        spec["port"] = port;
        spec["cmd"] = "add";
        const Json ack = command(spec);
        if (ack.value("ok", false)) {
            const int bound = ack.value("port", 0);
            return bound == 80 ? address : QStringLiteral("%1:%2").arg(address).arg(bound);
        }
    }
    throw RorediError(QStringLiteral("fake PrusaLink could not add a printer"));
}

void FakePrusaLink::set(const QString& id, Json changes) {
    changes["cmd"] = "set";
    changes["id"] = toStd(id);
    const Json ack = command(changes);
    if (!ack.value("ok", false))
        throw RorediError(QStringLiteral("fake PrusaLink refused ") + dumpJsonText(changes));
}

Json FakePrusaLink::get(const QString& id) {
    return command(Json{{"cmd", "get"}, {"id", toStd(id)}});
}

QStringList FakePrusaLink::requestLog(const QString& printer) {
    QStringList log;
    for (const Json& r : recordsOf(QStringLiteral("request"), printer))
        log << QStringLiteral("%1 %2 %3")
                   .arg(toQ(r.value("method", "")), toQ(r.value("path", "")))
                   .arg(r.value("status", 0));
    return log;
}
