#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small helpers for the test peers' set-up; each raises std::runtime_error on failure.
namespace test_tools {

// Runs a program to its end (30 s at most) with `input` on its standard input; its output.
QByteArray run(const QString& program, const QStringList& args, const QByteArray& input = {});
// A throwaway self-signed certificate and key (PEM) for a TLS test server.
void makeSelfSignedCertificate(const QString& keyPath, const QString& certPath);

} // namespace test_tools
