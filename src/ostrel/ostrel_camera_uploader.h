#pragma once

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/outcome_log.h"
#include "ostrel/jpeg_compress.h"
#include "ostrel/ostrel_camera_uploader_interface.h"

// Pushes a camera picture of one printer to Ostrel Cloud on a timer: every 10 seconds while
// printing, every 30 seconds while idle, staggered by the printer's serial. Each tick grabs a
// frame from the printer, shrinks it to the cloud's limit, gets an upload target for the idle or
// printing slot (reused until 30 seconds before it expires) and posts the JPEG there as a form.
// Outcomes are summarised through an OutcomeLog rather than logged one by one.
class OstrelCameraUploader : public OstrelCameraUploaderInterface {
public:
    static constexpr Duration printingPeriod = Duration(10000);
    static constexpr Duration idlePeriod = Duration(30000);
    static constexpr Duration postLimit = Duration(30000);
    static constexpr qsizetype minFrameBytes = 100;
    static constexpr qint64 defaultExpiresSeconds = 3600;
    // A target is never kept longer than a day, whatever the cloud says.
    static constexpr qint64 maxExpiresSeconds = 86400;

    explicit OstrelCameraUploader(OstrelCameraUploaderHost& host);
    ~OstrelCameraUploader() override;
    OstrelCameraUploader(const OstrelCameraUploader&) = delete;
    OstrelCameraUploader& operator=(const OstrelCameraUploader&) = delete;

    void start(bool cameraAvailable, QString jobId, bool printing) override;
    void stop() override;
    void setPrinting(bool printing, QString jobId) override;
    QCoro::Task<void> uploadTimelapse(QString file, QString jobId) override;

    std::optional<QDateTime> lastUploadAt() const override { return _lastUploadAt; }
    std::optional<QString> lastFailure() const override { return _lastFailure; }
    std::optional<QDateTime> lastFailureAt() const override { return _lastFailureAt; }

    // The registration serial, else the record's cloud serial, else the LAN serial.
    QString label() const;
    // Whole seconds to wait before the first tick: a stable hash of `serial` modulo the period.
    static qint64 staggerSeconds(const QString& serial, Duration period);
    // The upload target's `expires` in seconds: an integer or numeric text, held to 0 ... one
    // day; the default when missing, unreadable or not finite.
    static qint64 expiresSeconds(const Json& response);
    bool running() const { return _timer != nullptr; }

private:
    struct CachedUploadUrl {
        QString serialNumber;
        QString type;
        Json response;
        QDateTime expiresAt;
        bool isValid() const;
    };

    QCoro::Task<void> _tick();
    QCoro::Task<std::optional<Json>> _signedUrl(QString jobId, QString serialNumber, QString type);
    void _fail(const QString& slot, const QString& reason, const QString& detail = QString());

    OstrelCameraUploaderHost& _host;
    std::shared_ptr<QNetworkAccessManager> _network;
    Timer _timer;
    bool _printing = false;
    QString _jobId;
    bool _enabled = true;
    std::optional<CachedUploadUrl> _cachedUrl;
    bool _busy = false;
    int _generation = 0;
    std::optional<QDateTime> _lastUploadAt;
    std::optional<QString> _lastFailure;
    std::optional<QDateTime> _lastFailureAt;
    bool _warnedNoJobId = false;
    // Where this camera's last frame fitted under the upload limit: the next one starts there.
    std::optional<JpegCompress::Hint> _ladderHint;
    OutcomeLog _log;
    Lifetime _lifetime;
};
