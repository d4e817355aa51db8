#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "ostrel/ostrel_camera_uploader_host.h"

// The camera uploader as the cloud client drives it. The client creates one at every connect
// (through an OstrelCameraUploaderFactory), starts it after authentication, switches it between
// the idle and printing slots as its job bookkeeping changes, and stops it on disconnect.
class OstrelCameraUploaderInterface {
public:
    virtual ~OstrelCameraUploaderInterface() = default;

    // (Re)starts the cadence: every 10 s while printing, every 30 s while idle, after a stagger.
    // Without a camera the uploader stays stopped.
    virtual void start(bool cameraAvailable, QString jobId, bool printing) = 0;
    // Stops the cadence and forgets the cached upload target.
    virtual void stop() = 0;
    // Switches between the idle and printing slots; an empty `jobId` means no cloud job.
    virtual void setPrinting(bool printing, QString jobId) = 0;
    // Uploads a finished job's time-lapse video (`file` is a path). A failing post raises.
    virtual QCoro::Task<void> uploadTimelapse(QString file, QString jobId) = 0;

    // Read by the session for its diagnostics.
    virtual std::optional<QDateTime> lastUploadAt() const = 0;
    virtual std::optional<QString> lastFailure() const = 0;
    virtual std::optional<QDateTime> lastFailureAt() const = 0;
};

// Makes the uploader of one client. The host is the client itself and outlives the uploader.
using OstrelCameraUploaderFactory =
    std::function<std::unique_ptr<OstrelCameraUploaderInterface>(OstrelCameraUploaderHost& host)>;
