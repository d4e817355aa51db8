/*
 * Runs a real mosquitto as a child process for tests. writeFiles builds the configuration, the
 * optional self-signed certificate and the hashed password file once, in the temporary directory.
 * start launches the broker from these files and waits for its listener, while kill, freeze and
 * thaw act on the running process through signals. Broker output piles up in `_output` across
 * restarts. setUser marks the files stale so the next start rewrites them, and the static helpers
 * find a free port or a free 127.x.y.z address by binding a throwaway QTcpServer.
 */
#include "support/mosquitto_broker.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_tools.h"

namespace {

// Throws with the tool's merged output when it fails to finish within 30 s, crashes, or exits
// non-zero.
void run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error((program + " failed: " + QString::fromLocal8Bit(p.readAll())).toStdString());
}

} // namespace

MosquittoBroker::MosquittoBroker(Options options) : _options(std::move(options)) {
    // Defaults are filled in at construction, so address() and port() hold real values before
    // start().
    if (_options.address.isEmpty())
        _options.address = QStringLiteral("127.0.0.1");
    // Port 0 is swapped for a port the system hands out now, so callers know the port before the
    // broker runs.
    if (_options.port == 0)
        _options.port = freePort(_options.address);
}

MosquittoBroker::~MosquittoBroker() {
    kill();
}

QString MosquittoBroker::certificateFile() const {
    return _dir.filePath(QStringLiteral("cert.pem"));
}

void MosquittoBroker::writeFiles() {
    // After the first write the files are reused, so restarts keep the same certificate and
    // password file; setUser clears the flag.
    if (_filesWritten)
        return;
    if (!_dir.isValid())
        throw std::runtime_error("no temporary directory");
    QStringList conf;
    conf << QStringLiteral("listener %1 %2").arg(_options.port).arg(_options.address)
         << QStringLiteral("persistence false") << QStringLiteral("set_tcp_nodelay true")
         << QStringLiteral("log_dest stderr") << QStringLiteral("log_type error")
         << QStringLiteral("log_type warning") << QStringLiteral("max_keepalive 65535");
    // When run as root, "user root" keeps mosquitto from switching to another account.
    if (geteuid() == 0)
        conf << QStringLiteral("user root");
    if (_options.tls) {
        // Makes an unencrypted (-nodes) P-256 EC key and a self-signed certificate with subject
        // CN=printer, valid for 2 days.
        run(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
             QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
             QStringLiteral("/CN=printer"), QStringLiteral("-keyout"),
             _dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"), certificateFile()});
        conf << QStringLiteral("certfile %1").arg(certificateFile())
             << QStringLiteral("keyfile %1").arg(_dir.filePath(QStringLiteral("key.pem")));
    }
    if (_options.users.isEmpty()) {
        conf << QStringLiteral("allow_anonymous true");
    } else {
        // Written in the clear, then hashed in place: no secret on a command line.
        const QString path = _dir.filePath(QStringLiteral("passwd"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the password file");
        // Permissions are narrowed to the owner before any clear-text password is written.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        for (auto it = _options.users.cbegin(); it != _options.users.cend(); ++it)
            f.write((it.key() + QLatin1Char(':') + it.value() + QLatin1Char('\n')).toUtf8());
        f.close();
        // -U replaces each clear-text password in the file with its hash.
        run(QStringLiteral("mosquitto_passwd"), {QStringLiteral("-U"), path});
        conf << QStringLiteral("allow_anonymous false") << QStringLiteral("password_file %1").arg(path);
    }
    QFile c(_dir.filePath(QStringLiteral("mosquitto.conf")));
    if (!c.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the broker configuration");
    c.write(conf.join(QLatin1Char('\n')).toUtf8() + "\n");
    _filesWritten = true;
}

void MosquittoBroker::start() {
    writeFiles();
    // Any broker from an earlier start is killed first, so only one runs; its output is kept.
    kill();
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::MergedChannels);
    _process->start(QStringLiteral("/usr/sbin/mosquitto"),
                    {QStringLiteral("-c"), _dir.filePath(QStringLiteral("mosquitto.conf"))});
    if (!_process->waitForStarted(5000))
        throw std::runtime_error("mosquitto did not start");
    test_tools::waitForListener(*_process, _options.address, _options.port, QStringLiteral("mosquitto"),
                                _output);
}

void MosquittoBroker::kill() {
    if (!_process)
        return;
    // A broker stopped by freeze() is sent SIGCONT before the kill.
    if (_process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(_process->processId()), SIGCONT);
        _process->kill();
        _process->waitForFinished(5000);
    }
    // The output is read before the QProcess is dropped, so output() still returns it later.
    _output += _process->readAll();
    _process.reset();
}

void MosquittoBroker::freeze() {
    // Only a running broker is signalled. Freezing twice, or thawing a broker that is not frozen,
    // just sends the signal again.
    if (isRunning())
        ::kill(static_cast<pid_t>(_process->processId()), SIGSTOP);
}

void MosquittoBroker::thaw() {
    if (isRunning())
        ::kill(static_cast<pid_t>(_process->processId()), SIGCONT);
}

void MosquittoBroker::setUser(const QString& user, const QString& password) {
    _options.users.insert(user, password);
    _filesWritten = false;
}

bool MosquittoBroker::isRunning() const {
    return _process && _process->state() == QProcess::Running;
}

QString MosquittoBroker::output() {
    if (_process)
        _output += _process->readAll();
    return QString::fromLocal8Bit(_output);
}

QString MosquittoBroker::freeLoopbackAddress(quint16 port) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint32 r = QRandomGenerator::global()->generate();
        // One random value gives three octets. For r = 0x00030201: the low byte 1 gives 10+1 = 11,
        // the next byte gives 2, and the third byte gives 2+3 = 5, which makes 127.11.2.5. The
        // octets range over 10..249, 0..255 and 2..251.
        const QString address = QStringLiteral("127.%1.%2.%3")
                                    .arg(10 + (r & 0xff) % 240)
                                    .arg((r >> 8) & 0xff)
                                    .arg(2 + ((r >> 16) & 0xff) % 250);
        QTcpServer server;
        // The trial server closes when it goes out of scope, so a found address is free again for
        // the caller; after 200 failed tries the method throws.
        if (server.listen(QHostAddress(address), port))
            return address;
    }
    throw std::runtime_error("no free loopback address");
}

quint16 MosquittoBroker::freePort(const QString& address) {
    QTcpServer server;
    // Port 0 lets the system pick a free port; it is read back before the server closes and
    // releases it.
    if (!server.listen(QHostAddress(address), 0))
        throw std::runtime_error("no free port");
    return server.serverPort();
}
