/*
 * Turns a connection attempt into a verdict for the user. verifyFailureReason runs a throw-away
 * client's connect() under an overall time limit, disconnects it whatever the outcome, and passes
 * a std::exception it caught to describeFailure. describeFailure picks advice naming the host, and
 * sometimes the port, from the exception's type and, for MQTT errors, from the message text; it
 * returns a text for any exception, including non-standard ones.
 */
#include "printers/elegoo/elegoo_cc2_connection_test.h"

#include <memory>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "net/mqtt_connection.h"
#include "printers/elegoo/elegoo_cc2_access_code_rejected.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/elegoo/elegoo_cc2_registration_error.h"

// Rethrowing the stored exception lets the catch clauses below choose the message by type; the
// first matching clause wins.
QString ElegooCc2ConnectionTest::describeFailure(std::exception_ptr error, const QString& host,
                                                 quint16 port) {
    try {
        std::rethrow_exception(error);
    } catch (const ElegooCc2AccessCodeRejected&) {
        return QStringLiteral(
            "The printer rejected the access code. Check the code on the printer's LAN Only Mode "
            "screen and try again.");
    } catch (const ElegooCc2RegistrationError& e) {
        return errorText(e);
    } catch (const TimeoutError&) {
        return QStringLiteral(
                   "No response from %1. Check the printer is on, on the same network, and has LAN Only "
                   "Mode turned on.")
            .arg(host);
    } catch (const MqttConnectError& e) {
        const QString text = errorText(e);
        // A timed-out MQTT connect gets the same advice as a plain timeout.
        if (text.contains(QLatin1String("timed out")))
            return QStringLiteral(
                       "No response from %1. Check the printer is on, on the same network, and has LAN "
                       "Only Mode turned on.")
                .arg(host);
        // Without a CONNACK code, these two texts are treated as the port being unreachable; any
        // other MQTT failure falls to the login advice.
        if (!e.connackCode() && (text.startsWith(QLatin1String("MQTT connect failed")) ||
                                 text.startsWith(QLatin1String("MQTT connect to"))))
            return QStringLiteral(
                       "Could not reach the printer at %1 on port %2. Check that LAN Only Mode is turned on.")
                .arg(host)
                .arg(port);
        return QStringLiteral(
                   "The printer at %1 did not answer the login. It may be starting up, or in cloud mode — "
                   "turn on LAN Only Mode and retry.")
            .arg(host);
    } catch (const std::exception& e) {
        const QString text = errorText(e);
        if (text.startsWith(QLatin1String("MQTT not connected")))
            return QStringLiteral(
                       "The printer at %1 did not answer the login. It may be starting up, or in cloud "
                       "mode — turn on LAN Only Mode and retry.")
                .arg(host);
        return QStringLiteral("Could not connect to the printer: %1").arg(text);
    } catch (...) {
        return QStringLiteral("Could not connect to the printer: unknown error");
    }
}

QCoro::Task<std::optional<QString>> ElegooCc2ConnectionTest::verifyFailureReason(QString accessCode,
                                                                                 QString host, QString serial,
                                                                                 quint16 port,
                                                                                 Duration limit) {
    ElegooCc2Client::Callbacks callbacks;
    callbacks.logLabel = [] { return QStringLiteral("connection test"); };
    // Default Timing applies inside connect(); limit caps the whole attempt on top of it.
    auto client = std::make_shared<ElegooCc2Client>(host, serial, accessCode, std::move(callbacks),
                                                    ElegooCc2Client::Timing(), port);
    std::optional<QString> result;
    try {
        co_await appClock().withTimeout(client->connect(), limit, QStringLiteral("connection test time-out"));
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("Elegoo CC2 connection test failed %1: %2").arg(host, errorText(e)));
        // current_exception passes the original object, so its type, not just its text, chooses
        // the message.
        result = describeFailure(std::current_exception(), host, port);
    }
    // Runs on success and failure alike, so the test leaves no connection open on a printer that
    // serves only a few clients.
    client->disconnect();
    co_return result;
}
