// PrusaLinkClient: uploads, job control, the finished screen and the camera probe.
#include <QFileInfo>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "printers/prusa/prusa_link_client.h"
#include "printers/prusa/prusa_link_client_gone.h"
#include "printers/prusa/prusa_link_http.h"

namespace {

// Any 2xx answer counts as success, so 201 or 204 passes while 304 or 409 does not.
bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// Remote names and paths are appended to this prefix as given, so every upload and delete here
// targets the printer's USB storage.
const QString filesPath = QStringLiteral("/api/v1/files/usb/");

} // namespace

// --- uploads ----------------------------------------------------------------------------------

QCoro::Task<void> PrusaLinkClient::uploadAndPrint(QString contentType, QString filePath, QString remoteName) {
    // Every co_await below is followed by a check of this guard: if the client went away while the
    // coroutine was suspended, it raises PrusaLinkClientGone instead of touching the client's
    // members.
    auto alive = _lifetime.guard();
    // The size is read before the request and sent as Content-Length, while putFile streams the
    // file itself from disk.
    const qint64 size = QFileInfo(filePath).size();
    appLog().cloudPrint(
        QStringLiteral("%1: PUT %2%3 (%4 bytes)").arg(label(), filesPath, remoteName).arg(size));
    co_await _ensureAuth();
    if (!alive)
        throw PrusaLinkClientGone();
    const PrusaLinkHttp::Headers headers{{"Content-Type", contentType.toUtf8()},
                                         {"Content-Length", QByteArray::number(size)},
                                         {"Print-After-Upload", "?1"},
                                         {"Overwrite", "?1"}};
    const QString path = filesPath + remoteName;
    // Polls are skipped from here until the upload ends, and the flag is cleared on success and
    // failure alike. That is why any exception is captured below rather than left to propagate.
    _pollingPaused = true;
    std::optional<PrusaLinkHttpResponse> response;
    std::exception_ptr failure;
    try {
        response = co_await _http().putFile(path, filePath, headers, printUploadTimeout);
        if (!alive)
            throw PrusaLinkClientGone();
        // On a 500 the same name is deleted and the PUT sent once more. A failed DELETE is only
        // logged, its status code is not checked, and a second 500 surfaces as an upload failure
        // below.
        if (response->statusCode == 500) {
            appLog().cloudPrint(
                QStringLiteral("%1: upload rejected (HTTP 500) — deleting any existing %2 and retrying")
                    .arg(label(), remoteName));
            std::optional<QString> deleteError;
            try {
                co_await _http().send("DELETE", path);
            } catch (const std::exception& e) {
                deleteError = errorText(e);
            }
            if (!alive)
                throw PrusaLinkClientGone();
            if (deleteError)
                appLog().warn(
                    QStringLiteral("PrusaLink delete of %1 failed: %2").arg(remoteName, *deleteError));
            response = co_await _http().putFile(path, filePath, headers, printUploadTimeout);
            if (!alive)
                throw PrusaLinkClientGone();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A client that went away is left untouched, so its flag is not cleared.
    if (!alive)
        throw PrusaLinkClientGone();
    _pollingPaused = false;
    if (failure)
        std::rethrow_exception(failure);
    // The trimmed body is appended when present, e.g. HTTP 409 with body "exists" reads "PrusaLink
    // upload failed (HTTP 409) — exists".
    if (!isSuccess(response->statusCode)) {
        const QString body = response->body.trimmed();
        throw RorediError(QStringLiteral("PrusaLink upload failed (HTTP %1)").arg(response->statusCode) +
                          (body.isEmpty() ? QString() : QStringLiteral(" — ") + body));
    }
    appLog().cloudPrint(QStringLiteral("%1: upload accepted by PrusaLink").arg(label()));
}

// The text is sent from memory as UTF-8 under the short requestTimeout. Overwrite lets repeated
// commands reuse one fixed name, and printAfterUpload picks the ?1 or ?0 value of
// Print-After-Upload.
QCoro::Task<void> PrusaLinkClient::uploadGcodeCommands(QString text, bool printAfterUpload,
                                                       QString remotePath) {
    auto alive = _lifetime.guard();
    co_await _ensureAuth();
    if (!alive)
        throw PrusaLinkClientGone();
    const PrusaLinkHttp::Headers headers{{"Content-Type", "text/x.gcode"},
                                         {"Print-After-Upload", printAfterUpload ? "?1" : "?0"},
                                         {"Overwrite", "?1"}};
    const PrusaLinkHttpResponse response =
        co_await _http().put(filesPath + remotePath, text.toUtf8(), headers, requestTimeout);
    if (!alive)
        throw PrusaLinkClientGone();
    if (!isSuccess(response.statusCode))
        throw RorediError(QStringLiteral("PrusaLink gcode upload failed (HTTP %1)").arg(response.statusCode));
}

// --- jobs -------------------------------------------------------------------------------------

QCoro::Task<std::optional<qint64>> PrusaLinkClient::resolveJobId(bool refresh) {
    // Without refresh the order is: the cached id, then one poll that may set it, then GET
    // /api/v1/job; refresh goes straight to the GET. When the GET fails, answers other than 200 or
    // lacks an integer id, the cached id (possibly empty or stale) is returned.
    auto alive = _lifetime.guard();
    if (!refresh) {
        if (_activeJobId)
            co_return _activeJobId;
        co_await pollOnce();
        if (!alive)
            throw PrusaLinkClientGone();
        if (_activeJobId)
            co_return _activeJobId;
    }
    try {
        const PrusaLinkHttpResponse response = co_await _get(QStringLiteral("/api/v1/job"));
        if (!alive)
            throw PrusaLinkClientGone();
        if (response.statusCode == 200) {
            const Json job = parseJsonOrDiscarded(response.body.toUtf8());
            if (job.is_object() && job.contains("id") && job["id"].is_number_integer()) {
                _activeJobId = job["id"].get<qint64>();
                co_return _activeJobId;
            }
        }
    } catch (const PrusaLinkClientGone&) {
        throw;
    } catch (const std::exception& e) {
        // An error raised after the client went away is reported as PrusaLinkClientGone; other
        // errors are only logged and fall through to the cached id.
        if (!alive)
            throw PrusaLinkClientGone();
        appLog().warn(QStringLiteral("PrusaLink job lookup failed for %1: %2").arg(tag(), errorText(e)));
    }
    const std::optional<qint64> id = _activeJobId;
    co_return id;
}

// Shared by pause, resume, continue and cancel. It settles auth, sends a body-less request under
// the HTTP client's default timeout, and turns any non-2xx answer into an error naming the action,
// e.g. "PrusaLink pause job 7 failed (HTTP 409)".
QCoro::Task<void> PrusaLinkClient::_jobRequest(QByteArray method, QString path, QString what) {
    auto alive = _lifetime.guard();
    co_await _ensureAuth();
    if (!alive)
        throw PrusaLinkClientGone();
    const PrusaLinkHttpResponse response = co_await _http().send(method, path);
    if (!alive)
        throw PrusaLinkClientGone();
    if (!isSuccess(response.statusCode))
        throw RorediError(QStringLiteral("PrusaLink %1 failed (HTTP %2)").arg(what).arg(response.statusCode));
}

QCoro::Task<void> PrusaLinkClient::pauseJob(qint64 id) {
    return _jobRequest("PUT", QStringLiteral("/api/v1/job/%1/pause").arg(id),
                       QStringLiteral("pause job %1").arg(id));
}

QCoro::Task<void> PrusaLinkClient::resumeJob(qint64 id) {
    return _jobRequest("PUT", QStringLiteral("/api/v1/job/%1/resume").arg(id),
                       QStringLiteral("resume job %1").arg(id));
}

QCoro::Task<void> PrusaLinkClient::continueJob(qint64 id) {
    return _jobRequest("PUT", QStringLiteral("/api/v1/job/%1/continue").arg(id),
                       QStringLiteral("continue job %1").arg(id));
}

// Cancelling is a DELETE of the job resource, unlike the PUT actions above.
QCoro::Task<void> PrusaLinkClient::cancelJob(qint64 id) {
    return _jobRequest("DELETE", QStringLiteral("/api/v1/job/%1").arg(id),
                       QStringLiteral("cancel job %1").arg(id));
}

// refresh forces a GET of /api/v1/job even when an id is cached. If that lookup fails the cached
// id is still used, and with no id nothing is sent.
QCoro::Task<void> PrusaLinkClient::stop() {
    auto alive = _lifetime.guard();
    const std::optional<qint64> id = co_await resolveJobId(true);
    if (!alive)
        throw PrusaLinkClientGone();
    if (id)
        co_await cancelJob(*id);
}

// --- the finished screen ----------------------------------------------------------------------

QCoro::Task<bool> PrusaLinkClient::_pollStillFinished(Duration wait) {
    // Gives the printer time to react, then polls. A missing snapshot counts as not finished, so
    // callers treat it as cleared.
    auto alive = _lifetime.guard();
    co_await appClock().sleep(wait);
    if (!alive)
        throw PrusaLinkClientGone();
    co_await pollOnce();
    if (!alive)
        throw PrusaLinkClientGone();
    co_return _lastSnapshot && _lastSnapshot->isFinished();
}

// Polls first so the decision uses current state. Attempts run in order: job continue, job cancel
// (both only with a job id), then three G-code scripts. Each accepted attempt is followed by a
// wait (1 s for job actions, 2 s for scripts) and a poll, and the first that leaves the finished
// state returns true. A failed attempt is logged and the next one tried.
QCoro::Task<bool> PrusaLinkClient::dismissFinishedScreen() {
    auto alive = _lifetime.guard();
    co_await pollOnce();
    if (!alive)
        throw PrusaLinkClientGone();
    if (!_lastSnapshot || !_lastSnapshot->isFinished())
        co_return true;
    const std::optional<qint64> id = co_await resolveJobId(true);
    if (!alive)
        throw PrusaLinkClientGone();
    appLog().cloudPrint(QStringLiteral("%1: dismissing FINISHED (job.id=%2)")
                            .arg(tag(), id ? QString::number(*id) : QStringLiteral("—")));
    if (id) {
        // cancel is tried only when continue raised or left the printer finished.
        for (const QString& action : {QStringLiteral("continue"), QStringLiteral("cancel")}) {
            std::optional<QString> error;
            try {
                if (action == QLatin1String("continue"))
                    co_await continueJob(*id);
                else
                    co_await cancelJob(*id);
            } catch (const PrusaLinkClientGone&) {
                throw;
            } catch (const std::exception& e) {
                error = errorText(e);
            }
            if (!alive)
                throw PrusaLinkClientGone();
            if (error) {
                appLog().warn(
                    QStringLiteral("%1: job %2 did not clear FINISHED: %3").arg(label(), action, *error));
                continue;
            }
            appLog().cloudPrint(
                QStringLiteral("%1: job %2 HTTP OK for job %3").arg(label(), action).arg(*id));
            const bool finished = co_await _pollStillFinished(Duration(1000));
            if (!alive)
                throw PrusaLinkClientGone();
            if (!finished) {
                appLog().event(QStringLiteral("%1: FINISHED cleared via job %2").arg(tag(), action));
                co_return true;
            }
        }
    }
    // Each script is uploaded to bedCleanFile with print-after-upload set, overwriting the
    // previous one.
    const QStringList scripts{QStringLiteral("M1200 ; Ostrel bridge set ready\n"),
                              QStringLiteral("G4 P1000\nM1200 ; Ostrel bridge set ready\n"),
                              QStringLiteral("M72 S1 ; Ostrel bridge set ready\n")};
    for (const QString& script : scripts) {
        std::optional<QString> error;
        try {
            co_await uploadGcodeCommands(script, true, bedCleanFile);
        } catch (const PrusaLinkClientGone&) {
            throw;
        } catch (const std::exception& e) {
            error = errorText(e);
        }
        if (!alive)
            throw PrusaLinkClientGone();
        if (error) {
            appLog().warn(QStringLiteral("%1: bedclean gcode failed: %2").arg(label(), *error));
            continue;
        }
        appLog().cloudPrint(QStringLiteral("%1: sent bedclean gcode script").arg(label()));
        const bool finished = co_await _pollStillFinished(Duration(2000));
        if (!alive)
            throw PrusaLinkClientGone();
        if (!finished) {
            appLog().event(QStringLiteral("%1: FINISHED cleared via gcode").arg(tag()));
            co_return true;
        }
    }
    // Every attempt failed or left the screen up, so the printer needs a hand at its display.
    appLog().warn(
        QStringLiteral("%1: printer still FINISHED — press OK / Set Ready on the printer LCD").arg(tag()));
    co_return false;
}

// Drops the values remembered from the finished job and sets the flag that makes the effective
// snapshot read IDLE. Clearing the last log key keeps the next status from matching the one logged
// before.
void PrusaLinkClient::markBedCleanAcknowledged() {
    _forgetRemembered();
    _bedCleanAcknowledged = true;
    _lastStatusLogKey.reset();
}

// --- camera -----------------------------------------------------------------------------------

QCoro::Task<bool> PrusaLinkClient::probeCameraAvailable() {
    // A camera already seen returns true without a request. Otherwise it GETs /api/v1/cameras and
    // counts a non-empty JSON array. A non-200 answer, unparsable body, empty array or failed
    // request all end as no camera, and _cameraPresent is cleared.
    auto alive = _lifetime.guard();
    if (_cameraPresent) {
        appLog().info(QStringLiteral("%1: PrusaLink camera present (Ostrel hello camOff=0)").arg(tag()));
        co_return true;
    }
    std::optional<int> cameras;
    try {
        const PrusaLinkHttpResponse response = co_await _get(QStringLiteral("/api/v1/cameras"));
        if (!alive)
            throw PrusaLinkClientGone();
        // A non-200 answer yields a null Json, which is not an array and so counts as no camera.
        const Json list = response.statusCode == 200 ? parseJsonOrDiscarded(response.body.toUtf8()) : Json();
        if (list.is_array() && !list.empty())
            cameras = static_cast<int>(list.size());
    } catch (const PrusaLinkClientGone&) {
        throw;
    } catch (const std::exception& e) {
        if (!alive)
            throw PrusaLinkClientGone();
        appLog().debug(QStringLiteral("%1: /api/v1/cameras probe: %2").arg(tag(), errorText(e)));
    }
    if (cameras) {
        _cameraPresent = true;
        appLog().info(QStringLiteral("%1: PrusaLink camera detected (%2) (Ostrel hello camOff=0)")
                          .arg(tag())
                          .arg(*cameras));
        co_return true;
    }
    _cameraPresent = false;
    appLog().info(QStringLiteral("%1: no PrusaLink camera (Ostrel hello camOff=1)").arg(tag()));
    co_return false;
}
