// ElegooCc2Client: what the printer publishes (registration answers, request answers, status).
#include "printers/elegoo/elegoo_cc2_client.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "printers/elegoo/elegoo_lenient.h"

using namespace ElegooLenient;

namespace {

// Top-level keys whose presence marks an object as a status push; one match is enough.
const char* const statusKeys[] = {"machine_status", "print_status",        "extruder",
                                  "heater_bed",     "ztemperature_sensor", "sub_status",
                                  "fans",           "gcode_move_inf",      "toolhead"};

// True only for a JSON object holding at least one of statusKeys; arrays, strings and null give
// false.
bool looksLikeStatus(const Json& value) {
    if (!value.is_object())
        return false;
    for (const char* key : statusKeys)
        if (value.contains(key))
            return true;
    return false;
}

// Renders a field for the debug line, giving the literal text "null" both when the key is absent
// and when jsonValueText yields nothing, so missing and unrenderable values look alike in the log.
QString raw(const Json& section, const char* key) {
    const Json* v = field(section, key);
    if (!v)
        return QStringLiteral("null");
    return jsonValueText(*v).value_or(QStringLiteral("null"));
}

} // namespace

void ElegooCc2Client::handleMessage(const QString& topic, const QByteArray& payload) {
    // Stamped before parsing, so even a message that is then dropped keeps isLanConnected true
    // within lanWindow.
    _lastMessageAt = appClock().monotonic();
    const Json message = parseJsonOrDiscarded(decodeBytes(payload).toUtf8());
    if (!message.is_object()) {
        appLog().debug(
            QStringLiteral("Elegoo CC2 %1 message on %2 dropped: not a JSON object").arg(_label(), topic));
        return;
    }
    // An exception from the handlers drops only this message; later messages are still handled.
    try {
        _handleObject(topic, message);
    } catch (const std::exception& e) {
        appLog().debug(
            QStringLiteral("Elegoo CC2 %1 message on %2 dropped: %3").arg(_label(), topic, errorText(e)));
    }
}

void ElegooCc2Client::_handleObject(const QString& topic, const Json& message) {
    // Registration answers: "ok" completes the pending registration, a "too many clients" text
    // fails it with advice, and any other text (a missing "error" reads as empty) fails it quoting
    // that text. With no registration pending the answer is ignored.
    if (topic.endsWith(QLatin1String("/register_response"))) {
        if (!_registration)
            return;
        const QString error = textAt(message, "error").value_or(QString());
        if (error == QLatin1String("ok"))
            _registration->complete();
        else if (error.contains(QLatin1String("too many clients")))
            _registration->fail(std::make_exception_ptr(RorediError(
                QStringLiteral("The printer already has too many connections. Close Elegoo Slicer or "
                               "the Elegoo app on other devices, then retry."))));
        else
            _registration->fail(std::make_exception_ptr(
                RorediError(QStringLiteral("Printer refused registration: %1").arg(error))));
        return;
    }
    // A request answer needs an object "result" and the api_response topic; anything else falls
    // through to status detection below.
    if (const Json* result = field(message, "result");
        result && result->is_object() && topic.endsWith(QLatin1String("/api_response"))) {
        const auto method = integerAt(message, "method");
        // A non-zero error_code is only logged here; the waiter still receives the result and
        // decides what it means.
        if (const auto code = integerAt(*result, "error_code"); code && *code != 0)
            appLog().warn(QStringLiteral("Elegoo CC2 %1 method %2 returned error_code=%3")
                              .arg(_label(), method ? QString::number(*method) : QStringLiteral("?"))
                              .arg(*code));
        // An integer id with no entry in _pending gives a null pointer from value(), so unknown or
        // late answers are skipped.
        const Json* id = field(message, "id");
        if (id && id->is_number_integer()) {
            const auto waiter = _pending.value(id->get<qint64>());
            if (waiter)
                waiter->complete(*result);
        }
        // Method 1001 answers carry model and firmware rather than status, so they stop here.
        if (method == 1001) {
            _handleAttributes(*result);
            return;
        }
        // An answer that parses as a Canvas replaces the stored one and re-sends the latest
        // snapshot so listeners pick up the new trays; it is not merged as status.
        if (auto canvas = ElegooCanvas::fromResult(*result)) {
            _canvas = std::move(canvas);
            // The callback gets a copy, so the value it reads stays intact if _latest is replaced
            // during the call.
            if (_latest && _callbacks.onSnapshot) {
                const ElegooCc2Snapshot latest = *_latest;
                _callbacks.onSnapshot(latest);
            }
            return;
        }
    }

    // The status is the message itself, or else the first of "status", "data", "result" that looks
    // like status, in that order.
    const Json* status = nullptr;
    if (looksLikeStatus(message))
        status = &message;
    for (const char* key : {"status", "data", "result"}) {
        if (status)
            break;
        const Json* candidate = field(message, key);
        if (candidate && looksLikeStatus(*candidate))
            status = candidate;
    }
    if (!status)
        return;
    // Merges one level deep: when stored and new values are both objects, new inner fields
    // overwrite and untouched ones stay; any other value replaces the stored one. E.g. stored
    // {"extruder":{"temp":200,"target":210}} plus {"extruder":{"temp":205}} gives
    // {"temp":205,"target":210}.
    for (auto it = status->begin(); it != status->end(); ++it) {
        auto stored = _merged.find(it.key());
        if (stored != _merged.end() && stored->is_object() && it.value().is_object()) {
            for (auto inner = it.value().begin(); inner != it.value().end(); ++inner)
                (*stored)[inner.key()] = inner.value();
        } else {
            _merged[it.key()] = it.value();
        }
    }
    const ElegooCc2Snapshot snapshot = ElegooCc2Snapshot::fromStatus(_merged);
    _logRawState(_merged);
    // Printing arms completion tracking and clears any acknowledgement; a complete state counts as
    // pending only after printing was witnessed and before acknowledgement, so a printer already
    // complete when first seen is not flagged.
    if (snapshot.isPrinting()) {
        _witnessedPrinting = true;
        _completionAcknowledged = false;
        _completionPending = false;
    } else if (snapshot.isComplete() && _witnessedPrinting && !_completionAcknowledged) {
        _completionPending = true;
    }
    _latest = snapshot;
    if (_callbacks.onSnapshot)
        _callbacks.onSnapshot(snapshot);
}

// Logs only when the status / sub_status / state triple changes, so progress and temperature
// pushes do not repeat the line.
void ElegooCc2Client::_logRawState(const Json& merged) {
    const Json& machine = section(merged, "machine_status");
    const Json& print = section(merged, "print_status");
    // sub_status is taken from machine_status when present there, else from the top level of the
    // merged status.
    const QString sub = field(machine, "sub_status") ? raw(machine, "sub_status") : raw(merged, "sub_status");
    const QString key = QStringLiteral("status=%1 sub_status=%2 state=%3")
                            .arg(raw(machine, "status"), sub, raw(print, "state"));
    if (key == _lastRawState)
        return;
    _lastRawState = key;
    appLog().debug(QStringLiteral("Elegoo CC2 %1 raw %2 progress=%3 layer=%4/%5 remaining=%6 duration=%7")
                       .arg(_label(), key, raw(machine, "progress"), raw(print, "current_layer"),
                            raw(print, "total_layer"), raw(print, "remaining_time_sec"),
                            raw(print, "print_duration")));
}

// Model and firmware are reported only when they differ from the last seen value, so repeated 1001
// answers fire no callbacks.
void ElegooCc2Client::_handleAttributes(const Json& result) {
    if (const auto model = textAt(result, "machine_model"); model && model != _model) {
        _model = model;
        if (_callbacks.onModelDetected)
            _callbacks.onModelDetected(*model);
    }
    const Json* version = field(result, "software_version");
    // software_version may be an object, whose ota_version is used, or a plain value used as is.
    const Json* ota = version && version->is_object() ? field(*version, "ota_version") : version;
    if (const auto firmware = text(ota); firmware && firmware != _firmware) {
        _firmware = firmware;
        if (_callbacks.onFirmwareDetected)
            _callbacks.onFirmwareDetected(*firmware);
    }
}
