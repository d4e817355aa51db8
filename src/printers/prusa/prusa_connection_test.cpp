/*
 * Checks a host and credential by resolving the PrusaLink authentication mode, building a client
 * with that mode, reading the printer's identity, then polling status until one snapshot arrives
 * or the poll limit passes. The resolved mode is returned only when all three steps succeed. Any
 * other outcome is logged and gives none. The client is disconnected before returning, whether the
 * checks passed or an exception was caught.
 */
#include "printers/prusa/prusa_connection_test.h"

#include <memory>

#include "core/app_logger.h"
#include "core/printer_config.h"
#include "core/roredi_error.h"
#include "printers/prusa/prusa_link_auth.h"
#include "printers/prusa/prusa_link_client.h"

QCoro::Task<std::optional<PrusaAuthMode>> PrusaConnectionTest::verify(QString host, QString accessCredential,
                                                                      QString prusaUsername) {
    // A blank credential ends the check here, before any network traffic, so resolve's own
    // empty-credential error is never reached from this path.
    if (accessCredential.trimmed().isEmpty())
        co_return std::nullopt;
    if (prusaUsername.trimmed().isEmpty())
        prusaUsername = QStringLiteral("maker");
    std::optional<PrusaAuthMode> mode;
    // Any exception from resolve (rejection, silence) is logged and leaves mode empty, which ends
    // the check with none just below.
    try {
        mode = co_await PrusaLinkAuth::resolve(host, accessCredential, prusaUsername,
                                               PrusaLinkAuth::defaultTimeout);
    } catch (const std::exception& e) {
        appLog().error(QStringLiteral("PrusaLink auth failed for %1: %2").arg(host, errorText(e)));
    }
    if (!mode)
        co_return std::nullopt;

    PrusaLinkCredentials credentials;
    credentials.accessCredential = accessCredential;
    credentials.prusaUsername = prusaUsername;
    credentials.authMode = mode;
    auto client = std::make_unique<PrusaLinkClient>(credentials, host);
    std::optional<PrusaAuthMode> result;
    try {
        appLog().debug(QStringLiteral("Testing PrusaLink %1 via %2").arg(host, prusaAuthModeName(*mode)));
        const PrusaLinkInfo info = co_await client->fetchInfo();
        if (info.serial.trimmed().isEmpty()) {
            appLog().warn(QStringLiteral("PrusaLink test failed — empty serial from %1").arg(host));
        } else {
            // pollOnce catches its own errors, so success is judged by whether lastSnapshot gained
            // a value. Between tries the loop sleeps pollPause and stops at the monotonic deadline
            // pollLimit after now.
            const qint64 deadline = appClock().monotonicMs() + pollLimit.count();
            bool polled = false;
            while (!polled && appClock().monotonicMs() < deadline) {
                co_await client->pollOnce();
                polled = client->lastSnapshot().has_value();
                if (!polled)
                    co_await appClock().sleep(pollPause);
            }
            if (!polled) {
                appLog().warn(
                    QStringLiteral("PrusaLink reached %1 but status polling failed. Check the password/API "
                                   "key on the printer PrusaLink screen.")
                        .arg(host));
            } else {
                const auto& s = *client->lastSnapshot();
                appLog().info(QStringLiteral("PrusaLink test OK for %1 at %2 (%3, state=%4 nozzle=%5°)")
                                  .arg(info.serial, host, prusaAuthModeName(*mode), s.printerState,
                                       s.tempNozzle ? QString::number(*s.tempNozzle) : QStringLiteral("?")));
                // This is the only place result is set, so an empty serial, failed polling or a
                // caught exception all return none.
                result = mode;
            }
        }
    } catch (const std::exception& e) {
        appLog().error(QStringLiteral("PrusaLink test failed: %1").arg(errorText(e)));
        appLog().debug(QStringLiteral("PrusaLink test stack: %1").arg(errorStackTrace(e)));
    }
    // Reached after success and after a caught exception alike, so the client is shut down in
    // every case except an exception escaping the catch.
    client->disconnect();
    co_return result;
}
