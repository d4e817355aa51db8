#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;

// Small helpers for the test peers' set-up; each raises std::runtime_error on failure.
namespace test_tools {

// Runs a program to its end (30 s at most) with `input` on its standard input; its output.
QByteArray run(const QString& program, const QStringList& args, const QByteArray& input = {});
// A throwaway self-signed certificate and key (PEM) for a TLS test server.
void makeSelfSignedCertificate(const QString& keyPath, const QString& certPath);
// Waits (10 s at most) until the server `process` accepts TCP connections on `address`:`port`.
// When it exits first, what it wrote is appended to `output` and the error is "<name> exited:
// <output>".
void waitForListener(QProcess& process, const QString& address, quint16 port, const QString& name,
                     QByteArray& output);

} // namespace test_tools
