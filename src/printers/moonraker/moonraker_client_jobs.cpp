// MoonrakerClient: uploads, G-code, job control and the camera.
#include <QHostAddress>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "printers/moonraker/moonraker_client.h"
#include "printers/moonraker/moonraker_errors.h"
#include "printers/moonraker/moonraker_http.h"
#include "printers/moonraker/snapmaker_u1.h"

namespace {

// Thrown by the job methods when the client was disconnected or destroyed while they awaited, so
// callers get an error instead of a silent success.
class ClientGone : public RorediError {
public:
    ClientGone() : RorediError(QStringLiteral("The printer connection was closed")) {}
};

// Fallback camera path, queried with action=snapshot when the webcam list names no usable snapshot
// URL.
const QString fallbackSnapshotPath = QStringLiteral("/webcam/");

} // namespace

// --- uploads ----------------------------------------------------------------------------------

QCoro::Task<void> MoonrakerClient::_upload(QString filePath, bool print, QString filename) {
    auto alive = _lifetime.guard();
    const MoonrakerResponse response = co_await _http().upload(filePath, filename, print);
    if (!alive)
        throw ClientGone();
    // The status code and body are decoded by unwrapBody. A missing print_started is logged as
    // "?".
    const Json result = MoonrakerHttp::unwrapBody(response.statusCode, response.body);
    const Json started =
        result.is_object() && result.contains("print_started") ? result["print_started"] : Json();
    appLog().cloudPrint(QStringLiteral("Moonraker %1 upload of %2 → HTTP %3 print_started=%4")
                            .arg(label(), filename)
                            .arg(response.statusCode)
                            .arg(jsonValueText(started).value_or(QStringLiteral("?"))));
    // Only an explicit false fails. A missing field, or an upload made without printing, passes.
    if (print && started == Json(false))
        throw RorediError(QStringLiteral("The printer accepted %1 but did not start it — it may be busy or "
                                         "Klipper is not ready.")
                              .arg(filename));
}

QCoro::Task<void> MoonrakerClient::uploadAndPrint(QString filePath, QString filename,
                                                  QList<std::pair<int, int>> toolMap) {
    auto alive = _lifetime.guard();
    // Printers with a print task config get the file without printing. The metadata is then read,
    // and a start script is built from it and the tool map.
    if (_objects.hasPrintTaskConfig) {
        co_await _upload(filePath, false, filename);
        if (!alive)
            throw ClientGone();
        Json metadata = Json::object();
        std::optional<QString> failure;
        // A metadata failure is only logged, and the script is built from an empty object, so the
        // print still starts.
        try {
            const MoonrakerHttp::Query query{{QStringLiteral("filename"), filename}};
            const Json read = co_await _http().getResult(QStringLiteral("/server/files/metadata"), query);
            if (read.is_object())
                metadata = read;
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
        if (!alive)
            throw ClientGone();
        if (failure)
            appLog().warn(
                QStringLiteral("Moonraker %1 no metadata for %2: %3").arg(label(), filename, *failure));
        const QString script = SnapmakerU1::startScript(filename, metadata, toolMap);
        appLog().cloudPrint(QStringLiteral("Moonraker %1 %2").arg(label(), script));
        co_await runGcode(script);
        if (!alive)
            throw ClientGone();
    } else {
        co_await _upload(filePath, true, filename);
        if (!alive)
            throw ClientGone();
    }
    // A new job must be confirmed again when it finishes, and the refresh shows its state without
    // waiting for the cadence.
    _completionAcknowledged = false;
    requestStateRefresh();
}

// --- G-code and job control -------------------------------------------------------------------

QCoro::Task<void> MoonrakerClient::runGcode(QString script) {
    // Errors propagate to the caller. No lifetime guard is taken because no member is used after
    // the await.
    const MoonrakerHttp::Query query{{QStringLiteral("script"), script.trimmed()}};
    co_await _http().postResult(QStringLiteral("/printer/gcode/script"), gcodeTimeout, query);
}

QCoro::Task<void> MoonrakerClient::_jobControl(QString path) {
    auto alive = _lifetime.guard();
    // Errors propagate. The refresh below is requested only after the printer accepted the
    // request.
    co_await _http().postResult(path, jobControlTimeout);
    if (!alive)
        throw ClientGone();
    requestStateRefresh();
}

QCoro::Task<void> MoonrakerClient::pause() {
    // Returns the task of _jobControl directly rather than being a coroutine itself.
    return _jobControl(QStringLiteral("/printer/print/pause"));
}

QCoro::Task<void> MoonrakerClient::resume() {
    return _jobControl(QStringLiteral("/printer/print/resume"));
}

QCoro::Task<void> MoonrakerClient::cancel() {
    return _jobControl(QStringLiteral("/printer/print/cancel"));
}

QCoro::Task<bool> MoonrakerClient::resetFinishedJob() {
    // Judged from the last raw snapshot, not the effective one. Without a snapshot, the empty
    // state returns false.
    const QString state = _lastSnapshot ? _lastSnapshot->printState : QString();
    if (state != QLatin1String("complete") && state != QLatin1String("cancelled") &&
        state != QLatin1String("error"))
        co_return false;
    auto alive = _lifetime.guard();
    std::optional<QString> failure;
    try {
        co_await runGcode(QStringLiteral("SDCARD_RESET_FILE"));
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!alive)
        co_return false;
    if (failure) {
        appLog().warn(QStringLiteral("Moonraker %1 SDCARD_RESET_FILE failed: %2").arg(label(), *failure));
        co_return false;
    }
    requestStateRefresh();
    co_return true;
}

// --- camera -----------------------------------------------------------------------------------

std::optional<QUrl> MoonrakerClient::resolveWebcamUrl(const QString& host, const QString& snapshotUrl) {
    const QString text = snapshotUrl.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const QUrl given(text, QUrl::StrictMode);
    if (!given.isValid())
        return std::nullopt;
    // A relative reference is resolved against rootOf(host, 80). The host is checked again
    // afterwards, so no relative reference can move the request to another host.
    if (given.scheme().isEmpty() && given.host().isEmpty()) {
        // A path on the printer's own web server.
        const QUrl resolved = MoonrakerHttp::rootOf(host, 80).resolved(given);
        if (resolved.host() != MoonrakerHttp::rootOf(host, 80).host())
            return std::nullopt;
        return resolved;
    }
    const QString scheme = given.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    // URLs that carry user credentials are rejected.
    if (!given.userInfo().isEmpty())
        return std::nullopt;
    QUrl url = given;
    const QHostAddress address(given.host());
    const bool loopback = given.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
                          (!address.isNull() && address.isLoopback());
    if (loopback) {
        // The printer's own view of itself.
        url.setHost(host);
    } else if (given.host().compare(MoonrakerHttp::rootOf(host, 80).host(), Qt::CaseInsensitive) != 0) {
        return std::nullopt;
    }
    return url;
}

// Static and free of member access, so it needs no lifetime guard. It accepts only an HTTP 200
// body longer than two bytes that begins with the JPEG start marker. Anything else, including an
// exception, yields none.
QCoro::Task<std::optional<QByteArray>> MoonrakerClient::_fetchJpeg(QUrl url) {
    try {
        const MoonrakerResponse response = co_await MoonrakerHttp::fetch(url, cameraTimeout);
        if (response.statusCode == 200 && response.body.size() > 2 &&
            static_cast<unsigned char>(response.body[0]) == 0xFF &&
            static_cast<unsigned char>(response.body[1]) == 0xD8)
            co_return response.body;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

QCoro::Task<void> MoonrakerClient::_resolveWebcam() {
    if (_webcamResolved || _webcamResolving)
        co_return;
    auto alive = _lifetime.guard();
    _webcamResolving = true;
    bool answered = false;
    std::optional<QUrl> url;
    try {
        const Json list = co_await _http().getResult(QStringLiteral("/server/webcams/list"));
        if (!alive)
            co_return;
        answered = true;
        const auto cams = list.is_object() ? list.find("webcams") : list.end();
        if (list.is_object() && cams != list.end() && cams->is_array()) {
            // The first enabled camera with a snapshot URL decides the result, and a missing
            // "enabled" counts as enabled. If that URL is rejected, the loop still stops and the
            // fallback path is tried.
            for (const Json& cam : *cams) {
                if (!cam.is_object() || cam.value("enabled", Json(true)) == Json(false))
                    continue;
                const auto snapshot = moonraker_json::text(cam, "snapshot_url");
                if (!snapshot)
                    continue;
                url = resolveWebcamUrl(_host, *snapshot);
                if (!url)
                    appLog().warn(
                        QStringLiteral("Moonraker %1 webcam snapshot URL ignored: it does not point at "
                                       "the printer")
                            .arg(label()));
                break;
            }
        }
    } catch (const MoonrakerUnauthorized&) {
        // A refusal or an error status still means the printer answered, so a missing camera then
        // becomes the final result rather than being retried.
        answered = true;
    } catch (const MoonrakerHttpError&) {
        answered = true;
    } catch (const std::exception&) {
    }
    if (!alive)
        co_return;
    // Probed even when the list answered, if it named no usable URL. A real JPEG at the fallback
    // path makes that path the camera.
    if (!url) {
        QUrl fallback = MoonrakerHttp::rootOf(_host, 80);
        fallback.setPath(fallbackSnapshotPath);
        fallback.setQuery(QStringLiteral("action=snapshot"));
        const auto jpeg = co_await _fetchJpeg(fallback);
        if (!alive)
            co_return;
        if (jpeg)
            url = fallback;
    }
    _webcamResolving = false;
    // Only a printer that gave no answer at all, with no fallback JPEG either, stays unresolved
    // for a retry. Otherwise the result, which may be none, is final for this client.
    if (!url && !answered)
        co_return; // the printer did not answer: looked for again after its next answer
    _webcamUrl = url;
    _webcamResolved = true;
    appLog().info(QStringLiteral("Moonraker %1 camera: %2")
                      .arg(label(), url ? url->toString() : QStringLiteral("none")));
}

QCoro::Task<std::optional<QByteArray>> MoonrakerClient::captureFrame() {
    auto alive = _lifetime.guard();
    if (!_webcamResolved) {
        // If a look-up is already running, this returns at once with `_webcamResolved` still
        // false, so this capture yields none.
        co_await _resolveWebcam();
        if (!alive)
            co_return std::nullopt;
    }
    if (!_webcamUrl)
        co_return std::nullopt;
    const QUrl url = *_webcamUrl;
    co_return co_await _fetchJpeg(url);
}
