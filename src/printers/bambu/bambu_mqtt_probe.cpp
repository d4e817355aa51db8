/*
 * Identifies a Bambu printer at an IP address by logging in over MQTT with the access code,
 * subscribing to every report topic and waiting for the first report from which a LAN serial can
 * be taken. A shared ProbeState holds the host, the live connection and a one-shot result. Signal
 * handlers reach it through weak pointers: a report that yields a serial completes the result, and
 * a lost connection fails it. The first serial seen also sends one pushall and one get_version
 * request, so the printer pushes a report that carries its details. The connection is owned by a
 * unique_ptr with a custom deleter, so every exit path closes it.
 */
#include "printers/bambu/bambu_mqtt_probe.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <memory>

#include "core/app_logger.h"
#include "core/bambu_lan_serial.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/one_shot.h"
#include "net/mqtt_connection.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/bambu/bambu_mqtt_log.h"

namespace {

// What one probe has seen so far.
struct ProbeState {
    QString host;
    MqttConnection* connection = nullptr;
    QString pushRequestedFor;
    OneShot<DiscoveredDevice> result;

    // Runs at most once per probe: the first serial is stored in pushRequestedFor and later calls
    // return. Nothing is sent before the connection is set after a successful login.
    void requestPush(const QString& serial) {
        if (!pushRequestedFor.isEmpty() || !connection)
            return;
        pushRequestedFor = serial;
        const QString topic = QStringLiteral("device/%1/request").arg(serial);
        Json pushing = Json::object();
        pushing["sequence_id"] = "0";
        pushing["command"] = "pushall";
        connection->publish(topic, dumpJson(Json{{"pushing", pushing}}), 1);
        Json info = Json::object();
        info["sequence_id"] = "1";
        info["command"] = "get_version";
        connection->publish(topic, dumpJson(Json{{"info", info}}), 1);
    }

    // Keys are tried in order (serial, dev_id, device_id); the first trimmed value that passes the
    // LAN-serial rule wins. A value with no text form becomes empty and fails the rule.
    std::optional<QString> lanSerialIn(const Json& object) const {
        for (const char* key : {"serial", "dev_id", "device_id"}) {
            auto it = object.find(key);
            if (it == object.end())
                continue;
            const QString text = jsonValueText(*it).value_or(QString()).trimmed();
            if (BambuMqttProbe::looksLikeBambuLanSerial(text))
                return text;
        }
        return std::nullopt;
    }

    void onMessage(const QString& topic, const QByteArray& payload) {
        // A topic like "device/<serial>/report" supplies a fallback serial. The push is requested
        // as soon as the topic matches, even when the payload then fails to parse.
        static const QRegularExpression reportTopic(QStringLiteral("^device/([^/]+)/report$"));
        const auto match = reportTopic.match(topic);
        std::optional<QString> topicSerial;
        if (match.hasMatch() && BambuMqttProbe::looksLikeBambuLanSerial(match.captured(1))) {
            topicSerial = match.captured(1).trimmed();
            requestPush(*topicSerial);
        }
        const Json report = parseJsonOrDiscarded(QString::fromLatin1(payload).toUtf8());
        // Unparseable or non-object payloads are ignored, leaving the result open for later
        // reports.
        if (!report.is_object())
            return;
        const Json info =
            report.contains("info") && report["info"].is_object() ? report["info"] : Json::object();
        // Serial precedence: top-level report fields, then the info block, then the topic.
        std::optional<QString> serial = lanSerialIn(report);
        if (!serial)
            serial = lanSerialIn(info);
        if (!serial)
            serial = topicSerial;
        if (!serial)
            return;
        requestPush(*serial);
        auto text = [](const Json& object, const char* key) -> std::optional<QString> {
            auto it = object.find(key);
            if (it == object.end())
                return std::nullopt;
            return jsonValueText(*it);
        };
        // Model fallback order: info.machine_type, info.model, info.project_name, then top-level
        // machine_type; it may stay empty.
        std::optional<QString> model = text(info, "machine_type");
        if (!model)
            model = text(info, "model");
        if (!model)
            model = text(info, "project_name");
        if (!model)
            model = text(report, "machine_type");
        DiscoveredDevice device;
        device.type = PrinterType::bambu;
        device.serial = *serial;
        // With no friendlier name in the report, the device is named by its serial.
        device.name = *serial;
        device.ip = host;
        device.model = model;
        result.complete(std::move(device));
    }
};

// For a refused login that carries a CONNACK return code, only that number is logged; any other
// error is logged as its text.
QString connectFailure(const std::exception& error) {
    if (const auto* mqtt = dynamic_cast<const MqttConnectError*>(&error); mqtt && mqtt->connackCode())
        return QString::number(*mqtt->connackCode());
    return errorText(error);
}

} // namespace

bool BambuMqttProbe::looksLikeBambuLanSerial(const QString& text) {
    return ::looksLikeBambuLanSerial(text);
}

QCoro::Task<std::optional<DiscoveredDevice>> BambuMqttProbe::probe(QString accessCode, QString host) {
    host = host.trimmed();
    // QHostAddress rejects host names, so a value like a DNS name returns empty without any
    // connection attempt.
    if (QHostAddress(host).isNull()) {
        appLog().debug(QStringLiteral("Bambu MQTT probe: %1 is not an IP address").arg(host));
        co_return std::nullopt;
    }
    auto state = std::make_shared<ProbeState>();
    state->host = host;
    // The deleter runs on every return and exception path. It removes the object's signal
    // connections, leaves the broker and defers deletion to the event loop with deleteLater.
    std::unique_ptr<MqttConnection, void (*)(MqttConnection*)> connection(new MqttConnection(),
                                                                          [](MqttConnection* c) {
                                                                              c->disconnect();
                                                                              c->disconnectFromBroker();
                                                                              c->deleteLater();
                                                                          });

    MqttConnectOptions options;
    options.host = host;
    options.port = BambuMqttClient::port;
    // The millisecond timestamp makes the client id differ between probes started at different
    // times.
    options.clientId = QStringLiteral("brevant_probe_%1").arg(appClock().now().toMSecsSinceEpoch());
    options.username = QStringLiteral("bblp");
    options.password = accessCode;
    options.cleanSession = true;
    options.keepAlive = std::chrono::seconds(30);
    options.protocol = MqttProtocolLevel::v311;
    configureBambuTls(options);

    std::optional<DiscoveredDevice> found;
    try {
        co_await connection->connectToBroker(options);
    } catch (const std::exception& e) {
        appLog().debug(
            QStringLiteral("Bambu MQTT probe: connect failed for %1 (%2)").arg(host, connectFailure(e)));
        co_return std::nullopt;
    }
    try {
        // A connect that returns without raising but leaves the connection closed is treated as a
        // failed login.
        if (!connection->isConnected()) {
            appLog().debug(QStringLiteral("Bambu MQTT probe: connect failed for %1 (closed)").arg(host));
            co_return std::nullopt;
        }
        // Set only after login, so requestPush cannot publish on a connection that is not up yet.
        state->connection = connection.get();
        // Handlers capture a weak pointer, so a signal that arrives after the probe has returned
        // and freed its state does nothing.
        std::weak_ptr<ProbeState> weak = state;
        QObject::connect(connection.get(), &MqttConnection::messageReceived, connection.get(),
                         [weak](const QString& topic, const QByteArray& payload) {
                             if (auto s = weak.lock())
                                 s->onMessage(topic, payload);
                         });
        QObject::connect(connection.get(), &MqttConnection::connectionLost, connection.get(),
                         [weak](const QString& reason) {
                             if (auto s = weak.lock())
                                 s->result.fail(std::make_exception_ptr(RorediError(reason)));
                         });
        // The '+' wildcard matches any serial, so the probe needs no serial up front.
        connection->subscribe(QStringLiteral("device/+/report"), 1);
        // Waits at most answerLimit (15 s); a timeout raises TimeoutError, which is caught below
        // and leaves `found` empty.
        found = co_await state->result.wait(answerLimit, QStringLiteral("no report within 15 s"));
    } catch (const TimeoutError&) {
        appLog().debug(QStringLiteral("Bambu MQTT probe: no printer answered at %1").arg(host));
    } catch (const std::exception& e) {
        appLog().debug(QStringLiteral("Bambu MQTT probe failed for %1: %2").arg(host, errorText(e)));
    }
    // Cleared before the unique_ptr deleter runs at return, so the state no longer points at a
    // connection that is being torn down.
    state->connection = nullptr;
    co_return found;
}
