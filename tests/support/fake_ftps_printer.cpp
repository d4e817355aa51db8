/*
 * Runs ftps_fake.py through a TLS script peer and reads the received command lines back from its
 * event log.
 */
#include "support/fake_ftps_printer.h"

#include "support/source_root.h"

FakeFtpsPrinter::FakeFtpsPrinter(Options options)
    : _peer(sourceRoot() + QStringLiteral("/tests/peers/bambu-printer/ftps_fake.py"),
            QStringLiteral("fake FTPS printer"),
            {options.address, options.port, options.accessCode, options.scenario}) {}

QStringList FakeFtpsPrinter::commands() {
    QStringList out;
    // Keeps only "command" events, in the order the peer wrote them.
    for (const Json& e : events())
        if (e.value("event", "") == "command")
            out << QString::fromStdString(e.value("line", ""));
    return out;
}
