/*
 * Checks a link's scheme and hands the link to QDesktopServices, logging any refusal instead of
 * raising it.
 */
#include "platform/open_url.h"

#include "core/app_logger.h"

#include <QDesktopServices>
#include <QUrl>

QCoro::Task<void> openUrl(QString url) {
    // StrictMode makes malformed input invalid instead of silently corrected; the scheme is
    // lower-cased, so "HTTPS:" passes.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    QString problem;
    if (!parsed.isValid() || !(scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
                               scheme == QLatin1String("mailto")))
        problem = QStringLiteral("not a web or mail link");
    else if (!QDesktopServices::openUrl(parsed))
        problem = QStringLiteral("no application accepted it");
    // Each failure is only logged; the coroutine completes normally either way.
    if (!problem.isEmpty())
        appLog().error(QStringLiteral("Could not open ") + url + QStringLiteral(": ") + problem);
    co_return;
}
