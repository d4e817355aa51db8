/*
 * Turns an FTP refusal code into advice that is appended to a failure message, and masks a secret
 * inside text before it is shown or logged.
 */
#include "printers/bambu/bambu_ftp_route_error.h"

QString BambuFtpRouteError::hint(std::optional<int> code) {
    // An absent code becomes 0, which falls to the default and yields an empty hint.
    switch (code.value_or(0)) {
    case 530:
        return QStringLiteral(
            " — printer rejected the access code (it changes when Developer Mode or LAN Only "
            "Mode is toggled); use Update Access Code.");
    case 553:
        return QStringLiteral(" — printer rejected create/overwrite (insert/format SD card FAT32/exFAT, free "
                              "space, or delete the existing file).");
    case 552:
        return QStringLiteral(" — SD card full.");
    case 550:
        return QStringLiteral(" — path not found or permission denied.");
    default:
        return QString();
    }
}

QString BambuFtpRouteError::redacted(QString text, const QString& secret) {
    if (!secret.isEmpty())
        text.replace(secret, QStringLiteral("****"));
    return text;
}
