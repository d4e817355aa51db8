/*
 * Picks the printer status server: the trimmed ROREDI_STATUS_SERVER text when it parses as an http
 * or https URL with a host, else the built-in address.
 */
#include "core/credentials.h"

#include <QUrl>

QString Credentials::builtInStatusServer() {
    return QStringLiteral("https://printers.ostrel.cloud");
}

QString Credentials::defaultStatusServer() {
    const QString overridden = qEnvironmentVariable("ROREDI_STATUS_SERVER").trimmed();
    if (!overridden.isEmpty()) {
        const QUrl url(overridden);
        // A bare value such as "printers.example" parses with no scheme and no host, so it is
        // ignored.
        if (url.isValid() &&
            (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
            !url.host().isEmpty())
            return overridden;
    }
    return builtInStatusServer();
}
