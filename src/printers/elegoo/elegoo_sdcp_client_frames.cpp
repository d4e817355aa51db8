// ElegooSdcpClient: what the printer sends (status, attributes, answers, the history probe).
#include "printers/elegoo/elegoo_sdcp_client.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "printers/elegoo/elegoo_lenient.h"

using namespace ElegooLenient;

// Handles every text frame the printer sends over the SDCP connection. _onFrame stamps the arrival
// time and parses the JSON. _handleFrame then sends it by shape: status reports go to
// _handleStatus, attribute reports to _handleAttributes, and topic frames (error, notice,
// response) are logged. A completed status that this client never saw printing starts a history
// probe: command 320 lists the tasks, 321 reads the first one, and _finishProbe stores the verdict
// and re-emits the latest snapshot. The flags _witnessedPrinting, _historyVerdict and
// _historyProbeInFlight are shared between these steps, and a printing status resets all of them.
void ElegooSdcpClient::_onFrame(const QString* text) {
    // Every frame counts as a sign of life, including null and "pong" frames, so the times and
    // reachability are updated before any content is looked at.
    _lastFrameAt = appClock().monotonic();
    _lastFrameAtWall = appClock().now();
    _updateReachability();
    if (!text || *text == QLatin1String("pong"))
        return;
    const Json frame = parseJsonOrDiscarded(text->toUtf8());
    if (!frame.is_object()) {
        appLog().debug(QStringLiteral("Elegoo %1 frame dropped: not a JSON object (%2 characters)")
                           .arg(_label())
                           .arg(text->size()));
        return;
    }
    // An exception from a handler only drops this frame; it is logged and later frames are still
    // handled.
    try {
        _handleFrame(frame);
    } catch (const std::exception& e) {
        appLog().debug(QStringLiteral("Elegoo %1 frame dropped: %2").arg(_label(), errorText(e)));
    }
}

void ElegooSdcpClient::_handleFrame(const Json& frame) {
    // The printer's own clock is kept only when it is positive; the history probe compares task
    // end times against it.
    if (const auto stamp = integerAt(frame, "TimeStamp"); stamp && *stamp > 0)
        _printerNow = *stamp;
    // A frame holding both Status and Attributes is treated as a status report only, because of
    // this early return.
    if (const Json* status = field(frame, "Status"); status && status->is_object()) {
        _handleStatus(*status);
        return;
    }
    if (const Json* attributes = field(frame, "Attributes"); attributes && attributes->is_object()) {
        _handleAttributes(*attributes);
        return;
    }
    const QString topic = textAt(frame, "Topic").value_or(QString());
    const Json* data = field(frame, "Data");
    if (!data || !data->is_object())
        return;
    // A static null value stands in when the inner Data.Data is missing, so the payload reference
    // always binds to something.
    static const Json none;
    const Json* payloadField = field(*data, "Data");
    const Json& payload = payloadField ? *payloadField : none;
    if (topic.startsWith(QLatin1String("sdcp/error/"))) {
        const QString code =
            payload.is_object() ? textAt(payload, "ErrorCode").value_or(QString()) : QString();
        appLog().error(QStringLiteral("Elegoo %1 error frame ErrorCode=%2").arg(_label(), code));
    } else if (topic.startsWith(QLatin1String("sdcp/notice/"))) {
        appLog().info(QStringLiteral("Elegoo %1 notice: %2")
                          .arg(_label(), textAt(payload, "Message").value_or(QString())));
    } else if (topic.startsWith(QLatin1String("sdcp/response/"))) {
        const auto cmd = integerAt(*data, "Cmd");
        const auto ack = integerAt(payload, "Ack");
        const QString cmdText = cmd ? QString::number(*cmd) : QStringLiteral("?");
        // A missing Ack is treated like Ack 0 and logged only at debug level; any other value is
        // logged as a warning.
        if (!ack || *ack == 0)
            appLog().debug(QStringLiteral("Elegoo %1 Cmd %2 ack").arg(_label(), cmdText));
        else
            appLog().warn(
                QStringLiteral("Elegoo %1 Cmd %2 returned Ack=%3").arg(_label(), cmdText).arg(*ack));
        // Only responses with an object payload and a known Cmd can carry history answers;
        // _handleHistory ignores them unless a probe is in flight.
        if (payload.is_object() && cmd)
            _handleHistory(*cmd, payload);
    }
}

void ElegooSdcpClient::_handleStatus(const Json& status) {
    const ElegooPrinterSnapshot snapshot = ElegooPrinterSnapshot::fromStatus(status);
    // A completion counts as unwitnessed when no printing status arrived since the last reset.
    // Command 320 is sent at most once until the probe finishes or a print is seen, because the
    // verdict and in-flight checks block repeats.
    if (snapshot.printStatus == ElegooPrinterSnapshot::completed && !_witnessedPrinting && !_historyVerdict &&
        !_historyProbeInFlight) {
        _historyProbeInFlight = true;
        sendCommand(320);
    }
    // Seeing a print live makes any earlier probe result irrelevant: the verdict is cleared, and a
    // probe still in flight will have its answers ignored.
    if (snapshot.printStatus == ElegooPrinterSnapshot::printing) {
        _witnessedPrinting = true;
        _completionAcknowledged = false;
        _historyVerdict.reset();
        _historyProbeInFlight = false;
    }
    // The snapshot is stored before the callback runs, so _finishProbe can re-emit it later.
    _latest = snapshot;
    if (_callbacks.onSnapshot)
        _callbacks.onSnapshot(snapshot);
}

void ElegooSdcpClient::_handleAttributes(const Json& attributes) {
    // The optional name is compared against the stored one, so the callback fires only when the
    // name is first seen or changes.
    if (const auto name = textAt(attributes, "MachineName"); name && name != _machineName) {
        _machineName = name;
        if (_callbacks.onModelDetected)
            _callbacks.onModelDetected(*name);
    }
    if (const auto camera = intAt(attributes, "CameraStatus"))
        _cameraStatus = camera;
    if (const auto firmware = textAt(attributes, "FirmwareVersion"); firmware && firmware != _firmware) {
        _firmware = firmware;
        if (_callbacks.onFirmwareDetected)
            _callbacks.onFirmwareDetected(*firmware);
    }
}

void ElegooSdcpClient::_handleHistory(qint64 cmd, const Json& payload) {
    // Answers that arrive after a probe was finished or cancelled by a printing status are
    // ignored.
    if (!_historyProbeInFlight)
        return;
    if (cmd == 320) {
        const Json* list = field(payload, "HistoryData");
        if (list && list->is_array() && !list->empty()) {
            // Only the first history id is followed up, and it is sent back as a one-element Id
            // array.
            const QString id = text(&list->front()).value_or(QString());
            sendCommand(321, Json{{"Id", Json::array({toStd(id)})}});
        } else {
            _finishProbe(false, QStringLiteral("no history records"));
        }
    } else if (cmd == 321) {
        const Json* list = field(payload, "HistoryDetailList");
        if (!list || !list->is_array() || list->empty()) {
            _finishProbe(false, QStringLiteral("no task detail"));
        } else if (!list->front().is_object()) {
            _finishProbe(false, QStringLiteral("unreadable task detail"));
        } else {
            const Json& detail = list->front();
            const auto taskStatus = integerAt(detail, "TaskStatus");
            const auto endTime = integerAt(detail, "EndTime");
            const auto show = [](const std::optional<qint64>& v) {
                return v ? QString::number(*v) : QStringLiteral("?");
            };
            // The printer's own clock (_printerNow) is passed in, so the recency check does not
            // depend on this machine's clock. The log reason shows "?" for any missing value.
            _finishProbe(isCompletionRecent(taskStatus, endTime, _printerNow),
                         QStringLiteral("TaskStatus=%1 EndTime=%2 printerNow=%3")
                             .arg(show(taskStatus), show(endTime), show(_printerNow)));
        }
    }
}

void ElegooSdcpClient::_finishProbe(bool verdict, const QString& reason) {
    _historyProbeInFlight = false;
    _historyVerdict = verdict;
    appLog().info(
        QStringLiteral("Elegoo %1 unwitnessed completion treated as %2 — %3")
            .arg(_label(), verdict ? QStringLiteral("awaiting operator") : QStringLiteral("stale"), reason));
    if (_latest && _callbacks.onSnapshot) {
        // The snapshot is copied before the callback runs, so a callback that replaces _latest
        // does not change the argument it was given.
        const ElegooPrinterSnapshot latest = *_latest;
        _callbacks.onSnapshot(latest);
    }
}
