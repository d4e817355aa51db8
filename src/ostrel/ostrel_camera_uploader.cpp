/*
 * Runs one printer's periodic snapshot upload. start arms a staggered single shot that then
 * installs a periodic timer, and each firing spawns _tick, which captures a frame, compresses it,
 * gets a target through _signedUrl and posts the JPEG. A generation counter, bumped by start and
 * stop, lets callbacks of an earlier cadence see they are stale, and _busy keeps a tick from
 * overlapping one still running. After every co_await a Lifetime guard is checked so no member is
 * touched once the uploader is destroyed. Failures go to the last-failure fields and the outcome
 * log.
 */
#include "ostrel/ostrel_camera_uploader.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ostrel/jpeg_compress.h"
#include "ostrel/ostrel_upload_post.h"

namespace {

// A failure with one of the tick's stable reasons.
struct TickFailure {
    // The stable text passed to the log as the reason; detail carries the variable part, such as a
    // byte count, and may be empty.
    QString reason;
    QString detail;
};

// Deletes the frame file when the tick ends, however it ends.
class FrameFile {
public:
    explicit FrameFile(QString path) : _path(std::move(path)) {}
    ~FrameFile() {
        if (!_path.isEmpty())
            QFile::remove(_path);
    }
    // Copying is deleted so the file has one owner and is removed once.
    FrameFile(const FrameFile&) = delete;
    FrameFile& operator=(const FrameFile&) = delete;

private:
    QString _path;
};

} // namespace

// Reads "expires" in whatever JSON type it arrives as. Example: unsigned 100000 gives 86400,
// integer -5 gives 0, float 12.7 gives 12, text " 90 " gives 90, text "abc" or a missing key gives
// 3600.
qint64 OstrelCameraUploader::expiresSeconds(const Json& response) {
    // Clamped before any arithmetic: the cloud's number may be negative, huge or not finite.
    auto clamped = [](double seconds) {
        if (!std::isfinite(seconds))
            return defaultExpiresSeconds;
        // The cast truncates after clamping, so 59.9 becomes 59 and NaN never reaches it.
        return static_cast<qint64>(std::clamp(seconds, 0.0, double(maxExpiresSeconds)));
    };
    if (!response.is_object())
        return defaultExpiresSeconds;
    const auto it = response.find("expires");
    if (it == response.end())
        return defaultExpiresSeconds;
    // Checked before the signed case so an unsigned value above the qint64 range is held to the
    // maximum instead of being read as signed.
    if (it->is_number_unsigned())
        return qint64(std::min<quint64>(it->get<quint64>(), quint64(maxExpiresSeconds)));
    if (it->is_number_integer())
        return std::clamp<qint64>(it->get<qint64>(), 0, maxExpiresSeconds);
    if (it->is_number_float())
        return clamped(it->get<double>());
    if (it->is_string()) {
        bool ok = false;
        const QString text = toQ(it->get_ref<const std::string&>()).trimmed();
        // Integer text is tried first so large whole numbers keep full precision; only text such
        // as "1.5" or "1e3" falls through to the double parse.
        const qint64 whole = text.toLongLong(&ok);
        if (ok)
            return std::clamp<qint64>(whole, 0, maxExpiresSeconds);
        const double fractional = text.toDouble(&ok);
        if (ok)
            return clamped(fractional);
    }
    return defaultExpiresSeconds;
}

// The label is given to the log as a callback, so the log can read the current label rather than
// the one at construction.
OstrelCameraUploader::OstrelCameraUploader(OstrelCameraUploaderHost& host)
    : _host(host), _network(std::make_shared<QNetworkAccessManager>()),
      _log([](const QString& line) { appLog().upload(line); }, [this] { return label(); },
           QStringLiteral("snapshot upload")) {}

OstrelCameraUploader::~OstrelCameraUploader() = default;

bool OstrelCameraUploader::CachedUploadUrl::isValid() const {
    // expiresAt is already set 30 seconds before the cloud's expiry by _signedUrl, so this check
    // alone keeps that margin.
    return appClock().now() < expiresAt;
}

QString OstrelCameraUploader::label() const {
    const QString serial = _host.effectiveCloudSerial();
    // effectiveCloudSerial is empty before registration, so the LAN serial names the printer until
    // then.
    return serial.isEmpty() ? _host.lanSerial() : serial;
}

qint64 OstrelCameraUploader::staggerSeconds(const QString& serial, Duration period) {
    // FNV-1a over the UTF-8 bytes: the same stagger in every run.
    quint32 hash = 2166136261u;
    for (char c : serial.toUtf8()) {
        // Widened through unsigned char so bytes above 0x7F in non-ASCII serials are not
        // sign-extended into the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    // Example: a 30000 ms period gives 30 seconds, so the stagger is hash % 30, somewhere in 0 to
    // 29; a period under one second is floored to 1, giving a stagger of 0.
    const qint64 seconds = std::max<qint64>(1, period.count() / 1000);
    return static_cast<qint64>(hash % static_cast<quint64>(seconds));
}

// Every call drops the old timer and bumps the generation, so callbacks of an earlier start do
// nothing. Without a camera it returns after recording the state, with no timer, so running() is
// false.
void OstrelCameraUploader::start(bool cameraAvailable, QString jobId, bool printing) {
    _printing = printing;
    _jobId = std::move(jobId);
    _enabled = cameraAvailable;
    _timer.reset();
    const int generation = ++_generation;
    if (!cameraAvailable)
        return;
    const Duration period = printing ? printingPeriod : idlePeriod;
    const Duration stagger = Duration(staggerSeconds(label(), period) * 1000);
    // Only the first tick waits for the stagger; the periodic timer is made when it fires, so with
    // a stagger of 7 s and a 10 s period ticks follow at 7 s and then one period apart.
    _timer = appClock().singleShot(stagger, [this, generation, period] {
        if (generation != _generation || !_enabled)
            return;
        _timer = appClock().periodic(period, [this, generation] {
            // Checked on each firing so a callback left from a replaced cadence spawns nothing.
            if (generation == _generation)
                spawn(_tick(), QStringLiteral("snapshot upload"));
        });
        spawn(_tick(), QStringLiteral("snapshot upload"));
    });
}

void OstrelCameraUploader::stop() {
    // The new generation makes a pending single shot return without installing a periodic timer;
    // forgetting the target forces a fresh one after the next start.
    ++_generation;
    _timer.reset();
    _cachedUrl.reset();
}

void OstrelCameraUploader::setPrinting(bool printing, QString jobId) {
    // The cache key holds serial and slot but not the job id, so a change of job must clear it
    // here; start then reuses _enabled so a camera-less uploader stays stopped.
    if (printing != _printing || jobId != _jobId)
        _cachedUrl.reset();
    start(_enabled, std::move(jobId), printing);
}

void OstrelCameraUploader::_fail(const QString& slot, const QString& reason, const QString& detail) {
    // Example: slot idle, reason "frame too small", detail "42 bytes" gives "fail idle frame too
    // small: 42 bytes".
    _lastFailure = QStringLiteral("fail %1 %2").arg(slot, reason) +
                   (detail.isEmpty() ? QString() : QStringLiteral(": ") + detail);
    _lastFailureAt = appClock().now();
    _log.fail(reason, detail.isEmpty() ? slot : slot + QStringLiteral(" — ") + detail);
}

QCoro::Task<void> OstrelCameraUploader::_tick() {
    // A tick still capturing or posting (the post alone may take 30 s) makes the next firing
    // return at once; skipped ticks are not queued.
    if (_busy || !_enabled)
        co_return;
    const QString serial = _host.effectiveCloudSerial();
    if (serial.isEmpty()) {
        _log.note(QStringLiteral("skipped (not registered with Ostrel yet)"));
        co_return;
    }
    const auto alive = _lifetime.guard();
    _busy = true;
    // The printing slot needs a job id; printing without one uploads to idle, and the warning
    // below is logged once per such stretch, re-armed when a job id appears or printing ends.
    const bool printingSlot = _printing && !_jobId.isEmpty();
    const QString slot = printingSlot ? QStringLiteral("printing") : QStringLiteral("idle");
    const QString jobId = printingSlot ? _jobId : QString();
    if (_printing && _jobId.isEmpty()) {
        if (!_warnedNoJobId) {
            _warnedNoJobId = true;
            appLog().upload(
                QStringLiteral("%1 printing without a cloud job id (started at the printer or before this "
                               "session) — snapshots go to the idle slot")
                    .arg(serial));
        }
    } else {
        _warnedNoJobId = false;
    }

    std::optional<TickFailure> failure;
    std::unique_ptr<FrameFile> frameFile;
    try {
        const std::optional<QString> path = co_await _host.captureFrame();
        // The file gets its owner before the alive check, so it is deleted even when the uploader
        // is gone.
        if (path && !path->isEmpty())
            frameFile = std::make_unique<FrameFile>(*path);
        if (!alive)
            co_return;
        if (!path || path->isEmpty() || !QFileInfo::exists(*path))
            throw TickFailure{QStringLiteral("no frame from camera"), QString()};
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly))
            throw RorediError(QStringLiteral("cannot read the frame: %1").arg(file.errorString()));
        const QByteArray frame = file.readAll();
        file.close();
        if (frame.size() < minFrameBytes)
            throw TickFailure{QStringLiteral("frame too small"),
                              QStringLiteral("%1 bytes").arg(frame.size())};
        // The hint lets the compressor start where the last frame fitted; it is replaced only when
        // the compressor reports a next one.
        const JpegCompress::Outcome compressed = co_await JpegCompress::forUpload(frame, _ladderHint);
        if (!alive)
            co_return;
        if (compressed.next)
            _ladderHint = compressed.next;
        const QByteArray& jpeg = compressed.bytes;
        // Compression may still end above the limit; that counts as a failure instead of being
        // posted.
        if (jpeg.size() > JpegCompress::limit)
            throw TickFailure{QStringLiteral("image too large"), QStringLiteral("%1 bytes").arg(jpeg.size())};
        const std::optional<Json> target = co_await _signedUrl(jobId, serial, slot);
        if (!alive)
            co_return;
        if (!target)
            throw TickFailure{QStringLiteral("Ostrel did not issue an upload URL"), QString()};
        // The monotonic clock times only the post, for the success line, unaffected by wall-clock
        // changes.
        const qint64 started = appClock().monotonicMs();
        OstrelUploadPost::Content content{jpeg, QString(), QStringLiteral("snapshot.jpg"),
                                          QStringLiteral("image/jpeg")};
        co_await OstrelUploadPost::send(_network, *target, content, postLimit);
        if (!alive)
            co_return;
        _lastUploadAt = appClock().now();
        _log.ok(jpeg.size(), Duration(appClock().monotonicMs() - started));
    } catch (const TickFailure& f) {
        failure = f;
    } catch (const std::exception& e) {
        // Any other std::exception, such as a failing post, is reported as "upload error" with its
        // text.
        failure = TickFailure{QStringLiteral("upload error"), errorText(e)};
    }
    if (!alive)
        co_return;
    if (failure)
        _fail(slot, failure->reason, failure->detail);
    // Cleared on every path that survives, success or failure, so the next period can tick.
    _busy = false;
}

QCoro::Task<std::optional<Json>> OstrelCameraUploader::_signedUrl(QString jobId, QString serialNumber,
                                                                  QString type) {
    // A hit needs the same serial and slot and an unexpired target; setPrinting clears the cache
    // when the job changes.
    if (_cachedUrl && _cachedUrl->isValid() && _cachedUrl->serialNumber == serialNumber &&
        _cachedUrl->type == type) {
        // An explicit copy: this compiler may move from a member named in co_return.
        std::optional<Json> cached = _cachedUrl->response;
        co_return cached;
    }
    const auto alive = _lifetime.guard();
    const std::optional<Json> response = co_await _host.requestUploadUrl(jobId, type);
    // Only a SUCCESS object is cached and returned; any other status, a non-object or no answer
    // gives nothing, which the tick reports as no upload URL.
    if (!alive || !response || !response->is_object() ||
        jsonStringOr(*response, "status") != QLatin1String("SUCCESS"))
        co_return std::nullopt;
    const qint64 expires = expiresSeconds(*response);
    // Example: expires 3600 reuses the target for 3570 s; expires 0 sets expiresAt 30 s in the
    // past, so the next tick asks again.
    _cachedUrl = CachedUploadUrl{serialNumber, type, *response, appClock().now().addSecs(expires - 30)};
    co_return response;
}

QCoro::Task<void> OstrelCameraUploader::uploadTimelapse(QString file, QString jobId) {
    // Only copies are used after the first wait: the post may outlive this uploader.
    const QString serial = label();
    const std::shared_ptr<QNetworkAccessManager> network = _network;
    // The time-lapse asks for its own target each time and bypasses the cache; a failing post
    // raises out of this coroutine, so the success line follows only a completed post.
    const std::optional<Json> target = co_await _host.requestUploadUrl(jobId, QStringLiteral("timelapse"));
    if (!target || !target->is_object() || jsonStringOr(*target, "status") != QLatin1String("SUCCESS")) {
        appLog().upload(
            QStringLiteral("%1 timelapse upload FAILED: Ostrel did not issue an upload URL").arg(serial));
        co_return;
    }
    OstrelUploadPost::Content content{QByteArray(), file, QFileInfo(file).fileName(),
                                      QStringLiteral("video/mp4")};
    co_await OstrelUploadPost::send(network, *target, content, postLimit);
    appLog().upload(
        QStringLiteral("%1 timelapse uploaded (%2 bytes)").arg(serial).arg(QFileInfo(file).size()));
}
