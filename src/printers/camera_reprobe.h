#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Drivers whose camera depends on the printer model (Bambu) look for it again when the model
// changes. Reached through PrinterAdapter::cameraReprobe().
class CameraReprobe {
public:
    virtual ~CameraReprobe() = default;
    // Looks for the camera again with the printer record's current `model` (the user's choice or
    // the detected one); afterwards cameraAvailable() and liveCameraStream() are current.
    virtual QCoro::Task<void> reprobeCamera(std::optional<QString> model) = 0;
};
