#include "support/fake_ftps_printer.h"

#include <stdexcept>

#include "support/coro_test.h"
#include "support/mosquitto_broker.h"
#include "support/source_root.h"
#include "support/test_tools.h"

FakeFtpsPrinter::FakeFtpsPrinter(Options options) : _options(std::move(options)) {
    if (_options.address.isEmpty())
        _options.address = MosquittoBroker::freeLoopbackAddress(_options.port);
}

FakeFtpsPrinter::~FakeFtpsPrinter() {
    if (_process) {
        _process->closeWriteChannel();
        if (!_process->waitForFinished(2000)) {
            _process->kill();
            _process->waitForFinished(2000);
        }
    }
}

void FakeFtpsPrinter::start() {
    const QString key = _dir.filePath(QStringLiteral("key.pem"));
    const QString cert = _dir.filePath(QStringLiteral("cert.pem"));
    test_tools::makeSelfSignedCertificate(key, cert);
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(_process.get(), &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    QStringList args{sourceRoot() + QStringLiteral("/tests/peers/bambu-printer/ftps_fake.py"),
                     QStringLiteral("--host"),
                     _options.address,
                     QStringLiteral("--port"),
                     QString::number(_options.port),
                     QStringLiteral("--cert"),
                     cert,
                     QStringLiteral("--key"),
                     key};
    args << _options.scenario;
    _process->start(QStringLiteral("/usr/bin/python3"), args);
    if (!_process->waitForStarted(5000))
        throw std::runtime_error("fake FTPS printer did not start");
    // The access code goes through standard input, never the argument list.
    _process->write(_options.accessCode.toUtf8() + '\n');
    if (!waitForEvent(QStringLiteral("ready"), 1, 10000))
        throw std::runtime_error("fake FTPS printer did not become ready");
}

void FakeFtpsPrinter::readOutput() {
    _buffer += _process->readAllStandardOutput();
    qsizetype nl;
    while ((nl = _buffer.indexOf('\n')) >= 0) {
        Json event = parseJsonOrDiscarded(_buffer.left(nl));
        _buffer.remove(0, nl + 1);
        if (event.is_object())
            _events.push_back(std::move(event));
    }
}

std::vector<Json> FakeFtpsPrinter::events() {
    processEvents();
    return _events;
}

QStringList FakeFtpsPrinter::commands() {
    QStringList out;
    for (const Json& e : events())
        if (e.value("event", "") == "command")
            out << QString::fromStdString(e.value("line", ""));
    return out;
}

bool FakeFtpsPrinter::waitForEvent(const QString& name, int count, int timeoutMs) {
    const std::string n = name.toStdString();
    return waitUntil(
        [&] {
            int seen = 0;
            for (const Json& e : _events)
                if (e.value("event", "") == n)
                    ++seen;
            return seen >= count;
        },
        timeoutMs);
}
