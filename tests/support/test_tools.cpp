/*
 * Runs external programs and probes servers with blocking QProcess and socket waits, so no event
 * loop is needed. Every failure becomes std::runtime_error carrying the program's error output or
 * collected output. makeSelfSignedCertificate is a single run() of openssl.
 */
#include "support/test_tools.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

#include <stdexcept>

namespace test_tools {

QByteArray run(const QString& program, const QStringList& args, const QByteArray& input) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        throw std::runtime_error((program + QStringLiteral(" did not start")).toStdString());
    p.write(input);
    // Closing standard input signals its end, so a program that reads until end of input can
    // finish.
    p.closeWriteChannel();
    // A time-out, a crash or any non-zero exit throws; standard error is read separately, so the
    // returned standard output holds only what the program printed there.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw std::runtime_error(
            (program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAllStandardError()))
                .toStdString());
    return p.readAllStandardOutput();
}

void makeSelfSignedCertificate(const QString& keyPath, const QString& certPath) {
    // A P-256 EC key written without a passphrase (-nodes), with a certificate valid two days and
    // subject CN=printer.
    run(QStringLiteral("/usr/bin/openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=printer"),
         QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath});
}

void waitForListener(QProcess& process, const QString& address, quint16 port, const QString& name,
                     QByteArray& output) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        // Liveness is checked before each probe, so a server that died reports its output instead
        // of the wait running out after 10 s.
        if (process.state() != QProcess::Running) {
            output += process.readAll();
            throw std::runtime_error(
                (name + QStringLiteral(" exited: ") + QString::fromLocal8Bit(output)).toStdString());
        }
        QTcpSocket probe;
        probe.connectToHost(address, port);
        // A fresh socket is used on each try; on success it is aborted, so the server sees a
        // connection that closes without data.
        if (probe.waitForConnected(200)) {
            probe.abort();
            return;
        }
        QThread::msleep(10);
    }
    throw std::runtime_error((name + QStringLiteral(" did not accept connections")).toStdString());
}

} // namespace test_tools
