#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "core/json.h"
#include "support/mosquitto_broker.h"

// A simulated Bambu Lab printer for tests: a TLS mosquitto broker on the printer's own loopback
// address and port 8883 (user "bblp", the access code as password) plus the scriptable printer
// simulator of tests/peers/bambu-printer/ (see its README). Several serials may share one
// broker and one simulator process.
class BambuPrinterPeer {
public:
    struct Options {
        QStringList serials = {QStringLiteral("01S00A000000001")};
        QString accessCode = QStringLiteral("12345678");
        // Empty: a free 127.x.y.z address of its own.
        QString address;
        quint16 port = 8883;
    };

    BambuPrinterPeer();
    explicit BambuPrinterPeer(Options options);
    ~BambuPrinterPeer();

    // Starts broker and simulator; returns once the simulator has subscribed.
    void start();
    // Kill / restart only the broker; the simulator reconnects by itself.
    void killBroker();
    void restartBroker();
    MosquittoBroker& broker() { return *_broker; }
    // The printer got a new access code: the broker restarts with it (clients are dropped).
    void changeAccessCode(const QString& code);

    QString address() const { return _options.address; }
    QString serial() const { return _options.serials.value(0); }
    QString accessCode() const { return _options.accessCode; }
    // The simulator's own login on the broker (not the printer's access code).
    static constexpr const char* simulatorUser = "printer-sim";

    // Sends one control operation to the simulator (README: set, delta, full, report,
    // verify_failed, silent, unanswered, stream).
    void control(const Json& op);
    // Sends `op` and waits until the simulator has carried it out.
    void controlSync(Json op);

    // Requests the simulator received, oldest first (each {"serial":..,"payload":{..}}).
    std::vector<Json> requests();
    // Waits (processing events) for a request whose payload matches; returns it or null.
    Json waitForRequest(const std::function<bool(const Json& payload)>& match, int timeoutMs = 5000);
    // Every event line the simulator wrote (ready, request, connected, ...).
    std::vector<Json> events();
    bool waitForEvent(const QString& name, int count = 1, int timeoutMs = 10000);
    void clearRequests();

private:
    void readOutput();

    Options _options;
    std::unique_ptr<MosquittoBroker> _broker;
    std::unique_ptr<QProcess> _sim;
    QByteArray _buffer;
    std::vector<Json> _events;
    size_t _requestsFrom = 0;
    int _pingId = 0;
    QString _simulatorPassword;
};
