/*
 * Runs a one-time MQTT check of a Bambu printer and turns each outcome into either no message or
 * one sentence for the user. verifyFailureReason first rejects a serial or host that fails a
 * format check, before any network use. It then hands a fresh client to runTest. runTest connects,
 * polls for a first status report and, if asked, for the Developer Mode flag, and maps each caught
 * exception to a reason. The client is disconnected and a settle pause taken after runTest
 * returns.
 */
#include "printers/bambu/bambu_connection_test.h"

#include <QHostAddress>

#include <memory>

#include "core/app_logger.h"
#include "core/clock.h"
#include "core/roredi_error.h"
#include "printers/bambu/bambu_access_code_rejected.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/bambu/bambu_mqtt_probe.h"

namespace {

constexpr Duration kPollInterval(200);
constexpr Duration kReportWait(10000);
constexpr Duration kDeveloperModeWait(12000);
// Taken after every test's disconnect, successful or not, so the result comes back 800 ms after
// the connection closes.
constexpr Duration kSettleAfterClose(800);

// A missing temperature shows as "?" in the success log line.
QString degrees(const std::optional<double>& value) {
    return value ? QString::number(*value) : QStringLiteral("?");
}

// Polls `done` every 200 ms for at most `limit`; true once it holds.
QCoro::Task<bool> pollFor(std::function<bool()> done, Duration limit) {
    // done() is checked before each sleep and once more when the limit is reached. With a 10 s
    // limit it is evaluated at 0, 200, … 10000 ms, 51 times, before false comes back.
    for (Duration waited(0); !done(); waited += kPollInterval) {
        if (waited >= limit)
            co_return false;
        co_await appClock().sleep(kPollInterval);
    }
    co_return true;
}

QCoro::Task<std::optional<QString>> runTest(BambuMqttClient& client, QString host, QString serial,
                                            bool checkDeveloperMode) {
    std::optional<QString> result;
    try {
        co_await client.connect();
        // connect() can return without throwing and still leave the client unconnected; that case
        // falls through to the dropped-session message below.
        if (client.isConnected()) {
            const bool reported =
                co_await pollFor([&client] { return client.lastSnapshot().has_value(); }, kReportWait);
            if (!reported) {
                appLog().warn(QStringLiteral(
                                  "Bambu MQTT connected to %1 but received no report messages for serial %2.")
                                  .arg(host, serial));
                co_return QStringLiteral(
                    "Connected to the printer but got no status for serial %1. That usually means the serial "
                    "belongs to a different machine — copy it from Settings → WLAN → LAN on *this* printer "
                    "(not "
                    "the Ostrel Cloud BMBU… id).")
                    .arg(serial);
            }
            // pollFor returned true only once lastSnapshot() held a value, and this dereference
            // relies on that.
            const BambuPrinterSnapshot& s = *client.lastSnapshot();
            appLog().info(QStringLiteral("Bambu MQTT test OK for %1 at %2 (nozzle=%3° bed=%4°)")
                              .arg(serial, host, degrees(s.nozzleTemper), degrees(s.bedTemper)));
            // Only an explicit false produces a reason. A printer that never reports the flag
            // within 12 s passes, because developerMode() == false needs a present value.
            if (checkDeveloperMode) {
                co_await pollFor([&client] { return client.developerMode().has_value(); },
                                 kDeveloperModeWait);
                if (client.developerMode() == false)
                    result = QStringLiteral("The printer is reachable, but Developer Mode is off, so it will "
                                            "refuse print commands. "
                                            "On the printer: Settings → Network → turn on LAN Only Mode, "
                                            "then Developer Mode, and "
                                            "restart it. Turning Developer Mode on changes the access code — "
                                            "enter the new one here.");
            }
            // result is still empty here unless Developer Mode was reported off.
            co_return result;
        }
        appLog().warn(
            QStringLiteral("Bambu MQTT test failed — printer at %1 accepted the login but dropped the "
                           "session after subscribing for serial %2")
                .arg(host, serial));
        co_return QStringLiteral(
            "The printer at %1 accepted the access code but closed the connection right away. That usually "
            "means serial %2 doesn’t match this printer — copy it from Settings → WLAN → LAN on *this* "
            "printer "
            "(not the Ostrel Cloud BMBU… id). If it matches, close Bambu Studio, Orca, or Handy on other "
            "computers and try again.")
            .arg(host, serial);
    } catch (const BambuAccessCodeRejected&) {
        // Caught before std::exception, so a rejected login gets its own message. Only the last
        // four serial digits go into the text.
        appLog().warn(
            QStringLiteral("Bambu MQTT test: %1 rejected the access code for %2").arg(host, serial));
        co_return QStringLiteral(
            "The printer at %1 (serial ending %2) rejected this access code. Each printer has its own code — "
            "read it on the printer whose serial ends in those digits (Settings → Network / WLAN). It also "
            "changes whenever Developer Mode or LAN Only Mode is toggled.")
            .arg(host, serial.right(4));
    } catch (const std::exception& e) {
        // The error text also goes into the user message below; the stack trace goes only to the
        // debug log.
        appLog().error(QStringLiteral("Bambu MQTT test failed: %1").arg(errorText(e)));
        appLog().debug(QStringLiteral("Bambu MQTT test stack: %1").arg(errorStackTrace(e)));
        co_return QStringLiteral(
            "Could not connect to the Bambu printer (%1). Verify IP, LAN serial, and access code.")
            .arg(errorText(e));
    }
}

} // namespace

QCoro::Task<std::optional<QString>> BambuConnectionTest::verifyFailureReason(QString accessCode, QString host,
                                                                             QString serial,
                                                                             bool checkDeveloperMode) {
    // Trimmed before validation, so stray whitespace neither fails the format check nor reaches
    // the client and messages.
    serial = serial.trimmed();
    if (!BambuMqttProbe::looksLikeBambuLanSerial(serial))
        co_return QStringLiteral(
            "“%1” is not a Bambu LAN serial. Use the serial from the printer screen (Settings → "
            "WLAN → LAN), not the Ostrel Cloud id (e.g. BMBU…).")
            .arg(serial);
    host = host.trimmed();
    // QHostAddress is null for anything that does not parse as an IPv4 or IPv6 address, so a host
    // name such as "printer.local" is refused here.
    if (QHostAddress(host).isNull())
        co_return QStringLiteral(
            "“%1” is not an IP address. Enter the printer’s IP address as shown on its screen "
            "(Settings → WLAN).")
            .arg(host);

    // Owned by this coroutine for the whole test, so the reference passed to runTest stays valid
    // until disconnect().
    auto client = std::make_unique<BambuMqttClient>(host, serial, accessCode);
    appLog().debug(QStringLiteral("Testing Bambu MQTT %1 serial=%2").arg(host, serial));
    std::optional<QString> result = co_await runTest(*client, host, serial, checkDeveloperMode);
    // Runs whatever text runTest produced, error paths included, because runTest catches the
    // exceptions it handles.
    co_await client->disconnect();
    co_await appClock().sleep(kSettleAfterClose);
    co_return result;
}
