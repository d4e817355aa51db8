#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "core/json.h"
#include "core/lifetime.h"
#include "printers/camera_health.h"
#include "printers/camera_reprobe.h"
#include "printers/finished_job_file.h"
#include "printers/jpeg_frame_stream.h"
#include "printers/printer_adapter_callbacks.h"
#include "printers/printer_runtime_state.h"

// The contract every printer driver fulfils. A session creates one adapter per start, connects
// it, forwards cloud commands to it and listens to the states it reports; after disconnect() the
// adapter is never used again.
//
// Operations raise exceptions (RorediError and its kin) carrying a user-readable message.
// Operations that do not apply to a family complete without effect: the virtual functions with a
// body below are the defaults for a driver that has nothing to offer.
//
// Note for drivers: this class declares connect() and disconnect(), so a driver that is also a
// QObject must write QObject::connect / QObject::disconnect for signal connections.
class PrinterAdapter {
public:
    explicit PrinterAdapter(PrinterAdapterCallbacks callbacks = {}) : _callbacks(std::move(callbacks)) {}
    virtual ~PrinterAdapter() = default;

    PrinterAdapter(const PrinterAdapter&) = delete;
    PrinterAdapter& operator=(const PrinterAdapter&) = delete;

    // Establishes the LAN link; completes when the printer has answered, raises on failure (a
    // refused access code raises the driver's distinct error). May be called again after a
    // failure and while connected. Afterwards runtimeState().lanConnected is true.
    virtual QCoro::Task<void> connect() = 0;
    // Closes every link, timer, camera process and server of the adapter; safe when not connected.
    virtual QCoro::Task<void> disconnect() = 0;

    // A fresh state from the latest report; before the first report the driver's idle defaults.
    virtual PrinterRuntimeState runtimeState() const = 0;
    virtual std::optional<QString> firmwareVersion() const = 0;

    // Whether the bridge can obtain camera frames from this printer.
    virtual bool cameraAvailable() const { return true; }
    virtual std::optional<CameraHealth> cameraHealth() const { return std::nullopt; }
    // Writes one current camera frame as a JPEG file and returns its path, or none when no frame
    // is available. The caller reads the file and deletes it.
    virtual QCoro::Task<std::optional<QString>> captureCameraFrame() = 0;
    // Frames as they arrive, for the LAN MJPEG feed; none when the driver has no live stream.
    virtual std::shared_ptr<JpegFrameStream> liveCameraStream() { return nullptr; }
    // Downloads the time-lapse video of the last job into `workDir` and returns its path.
    virtual QCoro::Task<std::optional<QString>> fetchTimelapseFile(QString workDir);

    // Starts the cloud job described by the print-command payload `job`, downloading into the
    // printer's working directory `workDir`; completes when the printer has accepted the job.
    virtual QCoro::Task<void> startCloudPrint(Json job, QString workDir) = 0;
    // `type` is the cloud's optional pause kind (for example "filament"); drivers without such a
    // kind do a normal pause.
    virtual QCoro::Task<void> pause(std::optional<QString> type) = 0;
    virtual QCoro::Task<void> resume() = 0;
    virtual QCoro::Task<void> cancel() = 0;
    // G-code lines separated by "\n" (the text may end with "\n").
    virtual QCoro::Task<void> sendGcode(QString gcode) = 0;
    // Carries out a cloud jog request; a driver may ignore it while a job runs.
    virtual QCoro::Task<void> jogPrinter(Json jog) = 0;
    // Carries out one of customCommandList()'s commands; unknown commands do nothing.
    virtual QCoro::Task<void> handleCustomCommand(QString command);
    // The custom commands offered to the cloud: a JSON array of objects with "label", "command"
    // and "helpText".
    virtual Json customCommandList() const { return Json::array(); }
    // Switches time-lapse recording for following jobs.
    virtual QCoro::Task<void> enableTimelapse(bool enable);
    // The user confirmed the build plate is clear: clear the finished state, report a new state.
    virtual QCoro::Task<void> confirmPrintRemoval();
    // Clears a finished, failed or cancelled state on the printer so that it reports idle.
    virtual QCoro::Task<void> dismissTerminalState() = 0;

    // Optional facets of a driver; none by default. The session asks for them each time it needs
    // one, so a driver may return itself.
    virtual CameraReprobe* cameraReprobe() { return nullptr; }
    virtual FinishedJobFile* finishedJobFile() { return nullptr; }

    // The full status payload for the cloud serial `serial` and the current job.
    virtual Json buildOstrelStatus(const QString& serial, const std::optional<QString>& jobId) const = 0;
    // The incremental status-update payload.
    virtual Json buildOstrelStatusUpdate(const QString& serial,
                                         const std::optional<QString>& jobId) const = 0;

protected:
    // Report to the session; each does nothing when its callback is not set.
    void reportSnapshot(const PrinterRuntimeState& state) const;
    void reportFirmware(const QString& version) const;
    void reportModel(const QString& model) const;
    void reportAuthMode(PrusaAuthMode mode) const;

    const PrinterAdapterCallbacks& callbacks() const { return _callbacks; }
    // For coroutines of drivers that are not QObjects: false once the adapter is destroyed.
    Lifetime::Guard aliveGuard() const { return _lifetime.guard(); }

private:
    PrinterAdapterCallbacks _callbacks;
    Lifetime _lifetime;
};
