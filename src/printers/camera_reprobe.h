#pragma once

#include <qcoro/qcorotask.h>

// Drivers whose camera depends on the printer model (Bambu) look for it again when the model
// changes. Reached through PrinterAdapter::cameraReprobe().
class CameraReprobe {
public:
    virtual ~CameraReprobe() = default;
    // Looks for the camera again; afterwards cameraAvailable() and liveCameraStream() are current.
    virtual QCoro::Task<void> reprobeCamera() = 0;
};
