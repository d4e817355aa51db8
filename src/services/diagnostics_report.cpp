/*
 * Builds the plain-text support report from the manager's live state: a header of versions and
 * connection status, one block per printer, then the manager's health snapshot as indented JSON.
 * text() strips secrets twice. The snapshot JSON is redacted before it is dumped, and the joined
 * lines are redacted again, so a PIN or printer credential that turns up in a status string or
 * error text is masked too. clipboardText() adds the tail of the log and passes everything through
 * a fresh redactor built the same way.
 */
#include "services/diagnostics_report.h"

#include "core/app_config.h"
#include "core/clock.h"
#include "ostrel/lan_mjpeg_server.h"
#include "services/roredi_manager.h"

#include <QSysInfo>

namespace DiagnosticsReport {

// Each call builds a new redactor from the manager's current credentials, so a PIN or printer
// credential changed since the last report is still covered.
SecretRedactor redactorFor(const RorediManager& manager) {
    SecretRedactor redactor;
    redactor.addSecret(manager.credentials().pin);
    for (const PrinterConfig& p : manager.printers())
        redactor.addSecret(p.accessCredential);
    return redactor;
}

QString text(const RorediManager& manager) {
    const Credentials account = manager.credentials();
    const QList<PrinterConfig> printers = manager.printers();
    QStringList lines{
        QStringLiteral("Brevant Roredi \u2014 diagnostics"),
        QStringLiteral("Generated: ") + appClock().now().toLocalTime().toString(Qt::ISODate),
        QStringLiteral("App version: ") + AppConfig::version(),
        QStringLiteral("Platform: ") + QSysInfo::productType() + QLatin1Char(' ') +
            QSysInfo::productVersion(),
        QStringLiteral("Cloud status: ") + manager.cloudStatusSummary(),
        QStringLiteral("LAN MJPEG: ") + manager.mjpegServer().statusSummary(),
        QStringLiteral("Account email: ") +
            (account.email.isEmpty() ? QStringLiteral("(none set)") : account.email) +
            QStringLiteral("  (PIN excluded)"),
        QString(),
        QStringLiteral("Printers (%1):").arg(printers.size()),
    };
    for (const PrinterConfig& p : printers) {
        const PrinterRuntimeState s = manager.runtimeFor(p.id);
        // Both the cloud flag and the online state are needed; either one alone prints false.
        const bool cloudOnline = s.cloudConnected && s.state == RorediConnectionState::online;
        // A cloud serial that is set but empty falls back to the LAN serial, so the bullet line
        // never starts with a blank identifier.
        const QString serial = p.cloudSerial && !p.cloudSerial->isEmpty() ? *p.cloudSerial : p.lanSerial;
        lines << QStringLiteral("  \u2022 %1  (%2)").arg(serial, p.displayModel())
              << QStringLiteral("      ip=%1  registered=%2  online=%3  cloudOnline=%4")
                     .arg(p.ipAddress, p.registered ? QStringLiteral("true") : QStringLiteral("false"),
                          s.lanConnected ? QStringLiteral("true") : QStringLiteral("false"),
                          cloudOnline ? QStringLiteral("true") : QStringLiteral("false"));
        QString last = QStringLiteral("      lastOnline=") +
                       (s.reportedAt ? s.reportedAt->toString(Qt::ISODate) : QStringLiteral("never"));
        if (s.cloudError)
            last += QStringLiteral("  error=") + *s.cloudError;
        lines << last;
    }
    const SecretRedactor redactor = redactorFor(manager);
    lines << QString()
          << QStringLiteral("Health snapshot (same as http://<bridge-ip>:%1/diagnostics):")
                 .arg(manager.mjpegServer().boundPort())
          << QString::fromStdString(redactor.redact(manager.diagnosticsSnapshot()).dump(2));
    return redactor.redact(lines.join(QLatin1Char('\n')));
}

QString clipboardText(const RorediManager& manager, const QStringList& logEntries) {
    // Keeps at most the last 300 entries. With 450 entries, mid(150) returns 300 of them. With 120
    // entries, 120 minus 300 is negative, the max clamps it to 0, and all 120 are kept.
    const QStringList recent = logEntries.mid(std::max<qsizetype>(0, logEntries.size() - 300));
    const QString all = text(manager) + QLatin1Char('\n') +
                        QStringLiteral("Recent log (%1 lines):").arg(recent.size()) + QLatin1Char('\n') +
                        recent.join(QLatin1Char('\n')) + QLatin1Char('\n');
    // The log lines never went through text()'s redaction, so the whole combined string is
    // redacted here.
    return redactorFor(manager).redact(all);
}

} // namespace DiagnosticsReport
