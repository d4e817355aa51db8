#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/json.h"

// What a camera uploader asks of the cloud client that owns it. The client outlives its
// uploader, but an uploader's coroutines must still guard their own lifetime: the client
// replaces its uploader at every connect.
class OstrelCameraUploaderHost {
public:
    virtual ~OstrelCameraUploaderHost() = default;

    // The cloud serial from this client's registerResponse, else the record's cloudSerial; empty
    // when the printer is not registered.
    virtual QString effectiveCloudSerial() const = 0;
    // The printer's own serial on the LAN (the uploader's label before registration).
    virtual QString lanSerial() const = 0;

    // One current camera frame written as a JPEG file; nothing when no frame is available. The
    // caller reads the file and deletes it.
    virtual QCoro::Task<std::optional<QString>> captureFrame() = 0;

    // Asks the cloud for an upload target of `type` ("idle", "printing" or "timelapse"); `jobId`
    // is sent only when non-empty. Gives the whole getUrlResponse object (whatever its status),
    // or nothing when there is no cloud serial, no connected socket, a rejection or no answer
    // within 15 seconds. Requests queue behind hello/register on the printer's socket.
    virtual QCoro::Task<std::optional<Json>> requestUploadUrl(QString jobId, QString type) = 0;
};
