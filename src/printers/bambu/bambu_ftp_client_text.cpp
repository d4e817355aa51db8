// The text rules of BambuFtpClient: remote names, the A1 family, curl's output.
#include "printers/bambu/bambu_ftp_client.h"

#include <QRegularExpression>

#include "core/safe_file_name.h"

// The result always ends in ".3mf", with any known suffixes stripped first. For example,
// "part.gcode.3mf.gcode" loses ".gcode" and then ".gcode.3mf", which leaves "part.3mf". A name
// made only of suffixes leaves nothing behind, so it becomes "print.3mf".
QString BambuFtpClient::deriveRemoteFilename(const QString& name) {
    QString base = safeFileName(name.trimmed());
    static const QStringList suffixes{QStringLiteral(".gcode.3mf"), QStringLiteral(".3mf"),
                                      QStringLiteral(".gcode")};
    // The passes repeat until one strips nothing, so stacked suffixes all come off. ".gcode.3mf"
    // is listed before ".3mf" so that it comes off in one step.
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const QString& suffix : suffixes) {
            if (base.endsWith(suffix, Qt::CaseInsensitive)) {
                base.chop(suffix.size());
                stripped = true;
                break;
            }
        }
    }
    return (base.isEmpty() ? QStringLiteral("print") : base) + QStringLiteral(".3mf");
}

// "BAMBU LAB" is removed before "BAMBU". In the other order, "Bambu Lab A1 mini" would leave "LAB
// A1 MINI" and fail the A1 test; in this order it leaves "A1 MINI". An absent model is never A1.
bool BambuFtpClient::isA1Model(const std::optional<QString>& model) {
    if (!model)
        return false;
    QString rest = model->toUpper();
    rest.remove(QStringLiteral("BAMBU LAB"));
    rest.remove(QStringLiteral("BAMBU"));
    return rest.trimmed().startsWith(QStringLiteral("A1"));
}

// Both streams are read together. Turning '\r' into '\n' splits the progress meter's redraws into
// separate lines, and the meter's header rows and purely numeric rows are then dropped. The last
// "curl:" line wins; without one, the first four remaining lines are joined with " | ".
QString BambuFtpClient::formatCurlError(const QString& standardError, const QString& standardOutput) {
    QString all = standardError + QLatin1Char('\n') + standardOutput;
    all.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    static const QRegularExpression progressRow(QStringLiteral("^\\d+\\s+\\d+"));
    QStringList kept;
    for (const QString& raw : all.trimmed().split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QStringLiteral("% Total")) ||
            line.startsWith(QStringLiteral("Dload")) || line.contains(QStringLiteral("Average Speed")) ||
            progressRow.match(line).hasMatch())
            continue;
        kept << line;
    }
    if (kept.isEmpty())
        return QStringLiteral("no curl error output");
    for (auto it = kept.crbegin(); it != kept.crend(); ++it)
        if (it->startsWith(QStringLiteral("curl:")))
            return *it;
    return kept.mid(0, 4).join(QStringLiteral(" | "));
}
