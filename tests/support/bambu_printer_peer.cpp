/*
 * Simulates a printer for tests with two parts: a TLS MQTT broker from MosquittoBroker with two
 * logins, and a python3 simulator process that connects to it and reports what it sees as JSON
 * lines on stdout. The constructor settles the address and configures the broker, and start
 * launches both and waits for the ready event. Every stdout object is kept in _events, which
 * requests, waitForRequest and waitForEvent scan from the start or from _requestsFrom. controlSync
 * follows each operation with a numbered ping to learn when it was handled.
 */
#include "support/bambu_printer_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>

#include <algorithm>
#include <stdexcept>

#include "support/coro_test.h"
#include "support/source_root.h"

namespace {

QString simulatorScript() {
    return sourceRoot() + QStringLiteral("/tests/peers/bambu-printer/printer_sim.py");
}

} // namespace

BambuPrinterPeer::BambuPrinterPeer() : BambuPrinterPeer(Options()) {}

BambuPrinterPeer::BambuPrinterPeer(Options options) : _options(std::move(options)) {
    if (_options.address.isEmpty())
        _options.address = MosquittoBroker::freeLoopbackAddress(_options.port);
    MosquittoBroker::Options b;
    b.address = _options.address;
    b.port = _options.port;
    b.tls = true;
    b.users.insert(QStringLiteral("bblp"), _options.accessCode);
    // A random password for the simulator's own login, eight zero-padded hex digits, kept apart
    // from the printer user's access code.
    _simulatorPassword =
        QStringLiteral("sim-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    b.users.insert(QString::fromLatin1(simulatorUser), _simulatorPassword);
    _broker = std::make_unique<MosquittoBroker>(b);
}

BambuPrinterPeer::~BambuPrinterPeer() {
    if (_sim) {
        _sim->closeWriteChannel();
        if (!_sim->waitForFinished(1000)) {
            _sim->kill();
            _sim->waitForFinished(2000);
        }
    }
}

void BambuPrinterPeer::start() {
    // The broker starts first so it is already listening when the simulator launches.
    _broker->start();
    _sim = std::make_unique<QProcess>();
    _sim->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    auto env = QProcessEnvironment::systemEnvironment();
    // The access code goes through the environment, never the argument list.
    env.insert(QStringLiteral("BAMBU_SIM_USER"), QString::fromLatin1(simulatorUser));
    env.insert(QStringLiteral("BAMBU_SIM_ACCESS_CODE"), _simulatorPassword);
    _sim->setProcessEnvironment(env);
    QStringList args{simulatorScript(), QStringLiteral("--host"), _options.address, QStringLiteral("--port"),
                     QString::number(_options.port)};
    // One --serial flag per serial, so a single simulator serves them all.
    for (const QString& s : _options.serials)
        args << QStringLiteral("--serial") << s;
    QObject::connect(_sim.get(), &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    _sim->start(QStringLiteral("/usr/bin/python3"), args);
    if (!_sim->waitForStarted(5000))
        throw std::runtime_error("printer simulator did not start");
    if (!waitForEvent(QStringLiteral("ready")))
        throw std::runtime_error("printer simulator did not become ready");
}

void BambuPrinterPeer::killBroker() {
    _broker->kill();
}

void BambuPrinterPeer::restartBroker() {
    // Counts the connected events already seen, so the wait needs a new one rather than an earlier
    // one.
    const int before = static_cast<int>(std::count_if(
        _events.begin(), _events.end(), [](const Json& e) { return e.value("event", "") == "connected"; }));
    _broker->start();
    if (!waitForEvent(QStringLiteral("connected"), before + 1))
        throw std::runtime_error("printer simulator did not reconnect");
}

void BambuPrinterPeer::changeAccessCode(const QString& code) {
    _options.accessCode = code;
    // The stored user changes before the kill, so the restarted broker accepts only the new code.
    _broker->setUser(QStringLiteral("bblp"), code);
    _broker->kill();
    restartBroker();
}

void BambuPrinterPeer::control(const Json& op) {
    if (!_sim)
        throw std::runtime_error("printer simulator not started");
    _sim->write(dumpJson(op) + "\n");
}

void BambuPrinterPeer::controlSync(Json op) {
    control(op);
    // The ping is written after op on the same stdin, and its pong with this fresh id marks that
    // the simulator reached it.
    const int id = ++_pingId;
    control(Json{{"op", "ping"}, {"id", id}});
    const bool ok = waitUntil([&] {
        for (const Json& e : _events)
            if (e.value("event", "") == "pong" && e.value("id", 0) == id)
                return true;
        return false;
    });
    if (!ok)
        throw std::runtime_error("printer simulator did not answer");
}

void BambuPrinterPeer::readOutput() {
    _buffer += _sim->readAllStandardOutput();
    int nl;
    while ((nl = _buffer.indexOf('\n')) >= 0) {
        const QByteArray line = _buffer.left(nl);
        _buffer.remove(0, nl + 1);
        Json event = parseJsonOrDiscarded(line);
        if (event.is_object())
            _events.push_back(std::move(event));
    }
}

std::vector<Json> BambuPrinterPeer::events() {
    processEvents();
    return _events;
}

std::vector<Json> BambuPrinterPeer::requests() {
    processEvents();
    std::vector<Json> out;
    // Starting at _requestsFrom hides requests from before the last clearRequests.
    for (size_t i = _requestsFrom; i < _events.size(); ++i)
        if (_events[i].value("event", "") == "request")
            out.push_back(Json{{"serial", _events[i]["serial"]}, {"payload", _events[i]["payload"]}});
    return out;
}

void BambuPrinterPeer::clearRequests() {
    processEvents();
    // Processes events first so requests already printed are hidden as well.
    _requestsFrom = _events.size();
}

Json BambuPrinterPeer::waitForRequest(const std::function<bool(const Json&)>& match, int timeoutMs) {
    Json found;
    // The waitUntil result is ignored: on timeout, found stays default-constructed, which is the
    // null the caller checks for.
    waitUntil(
        [&] {
            for (size_t i = _requestsFrom; i < _events.size(); ++i) {
                const Json& e = _events[i];
                if (e.value("event", "") == "request" && match(e["payload"])) {
                    found = e["payload"];
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

bool BambuPrinterPeer::waitForEvent(const QString& name, int count, int timeoutMs) {
    const std::string n = toStd(name);
    return waitUntil(
        [&] {
            // Once the simulator has exited every poll fails, so the wait can only time out and
            // return false.
            if (_sim && _sim->state() == QProcess::NotRunning)
                return false;
            int seen = 0;
            for (const Json& e : _events)
                if (e.value("event", "") == n)
                    ++seen;
            // count lets callers wait for a later occurrence, as restartBroker does with before +
            // 1.
            return seen >= count;
        },
        timeoutMs);
}
