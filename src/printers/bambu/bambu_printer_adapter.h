#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include "core/lifetime.h"
#include "core/printer_config.h"
#include "printers/bambu/bambu_camera_capture.h"
#include "printers/bambu/bambu_camera_live_stream.h"
#include "printers/bambu/bambu_file_transfer.h"
#include "printers/bambu/bambu_mqtt_client.h"
#include "printers/finished_job_file.h"
#include "printers/printer_adapter.h"

class BambuSliceInfo;

// The driver for Bambu Lab printers: the MQTT control channel (status, commands, print start)
// and the FTPS file storage (print files, finished-job cleanup, time-lapse).
//
// The camera is a BambuCameraCapture (chamber-image service or RTSPS by model): its health joins
// every runtime state, snapshots come from it, it probes again when the model changes
// (reprobeCamera) and it is paused while a print file is uploaded. liveCameraStream() is the
// camera's live view (BambuCameraLiveStream), which ends with disconnect() and stops for uploads.
//
// Files: bambu_printer_adapter.cpp (wiring, connection, state, status payloads),
// bambu_printer_adapter_commands.cpp (job control and custom commands),
// bambu_printer_adapter_print.cpp (cloud print and the finished job's file).
class BambuPrinterAdapter : public PrinterAdapter, public FinishedJobFile, public CameraReprobe {
public:
    // `files` replaces the FTPS storage (tests); none: FTPS to the record's address.
    BambuPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks = {},
                        std::unique_ptr<BambuFileTransfer> files = nullptr);
    ~BambuPrinterAdapter() override;

    // Raises RorediError when the record's address is not an IP address, else what the MQTT
    // client raises (BambuAccessCodeRejected for a refused access code).
    QCoro::Task<void> connect() override;
    QCoro::Task<void> disconnect() override;

    PrinterRuntimeState runtimeState() const override;
    std::optional<QString> firmwareVersion() const override;
    std::optional<CameraHealth> cameraHealth() const override;
    QCoro::Task<std::optional<QString>> captureCameraFrame() override;
    std::shared_ptr<JpegFrameStream> liveCameraStream() override;
    QCoro::Task<std::optional<QString>> fetchTimelapseFile(QString workDir) override;

    // Completes once the "project_file" command is published (the printer's answer follows in
    // its reports); raises RorediError with a user-readable message, and then publishes nothing.
    QCoro::Task<void> startCloudPrint(Json job, QString workDir) override;
    // "filament" also unloads the filament after pausing.
    QCoro::Task<void> pause(std::optional<QString> type) override;
    QCoro::Task<void> resume() override;
    QCoro::Task<void> cancel() override;
    QCoro::Task<void> sendGcode(QString gcode) override;
    QCoro::Task<void> jogPrinter(Json jog) override;
    QCoro::Task<void> handleCustomCommand(QString command) override;
    Json customCommandList() const override;
    QCoro::Task<void> enableTimelapse(bool enable) override;
    QCoro::Task<void> dismissTerminalState() override;

    CameraReprobe* cameraReprobe() override { return this; }
    // The camera takes `model` (the record's: the user's choice or the detected model; when
    // blank, the model the printer reported over MQTT) and probes again at once. A live view of
    // the other camera kind (chamber image / RTSPS) reconnects with the new kind.
    QCoro::Task<void> reprobeCamera(std::optional<QString> model) override;

    FinishedJobFile* finishedJobFile() override { return this; }
    // "<STATE>|<task id>|<subtask name>" of a finished or failed job, else none.
    std::optional<QString> finishedJobKey() const override;
    // Deletes the last uploaded file once the printer no longer runs a job; skipped (and kept
    // for the next completion) while a cloud print is being sent or the printer is busy. A
    // deletion that waits behind a newer upload is dropped.
    void cleanupFinishedJobFile() override;

    Json buildOstrelStatus(const QString& serial, const std::optional<QString>& jobId) const override;
    Json buildOstrelStatusUpdate(const QString& serial, const std::optional<QString>& jobId) const override;

    BambuMqttClient& mqtt() { return *_mqtt; }
    BambuCameraCapture& camera() { return *_camera; }
    const PrinterConfig& config() const { return _config; }
    std::optional<QString> lastUploadedFile() const { return _lastUploadedFile; }
    int uploadCounter() const { return _uploadCounter; }
    bool sendingCloudPrint() const { return _sendingCloudPrint; }

    // The AMS tray an "AMS_LOAD_…" command loads on a printer with `amsTrays` AMS trays: "n" is
    // tray n (from 0), "a_b" AMS a tray b (both from 1); none for anything out of range.
    static std::optional<int> parseAmsLoadCommand(const QString& command, int amsTrays);

private:
    QString _logLabel() const;
    QCoro::Task<void> _prepareCameraAfterMqtt();
    QCoro::Task<void> _updateCameraModel(QString model);
    PrinterRuntimeState _withCameraHealth(PrinterRuntimeState state) const;
    void _publishState(bool accessCodeRejected = false);
    int _amsTrayCount() const;
    QCoro::Task<void> _sendCloudPrint(Json job, QString workDir, QString url, QString jobId, QString jobName);
    std::optional<QList<int>> _rackNozzleMapping(const BambuSliceInfo& slice,
                                                 const std::optional<QString>& model) const;

    PrinterConfig _config;
    std::unique_ptr<BambuFileTransfer> _files;
    std::unique_ptr<BambuMqttClient> _mqtt;
    std::unique_ptr<BambuCameraCapture> _camera;
    // The model the printer reported over MQTT, if any.
    std::optional<QString> _reportedModel;
    std::unique_ptr<BambuCameraLiveStream> _liveView;
    std::optional<QString> _lastUploadedFile;
    int _uploadCounter = 0;
    bool _sendingCloudPrint = false;
    // Last: ends first, so that work the clients end on their way out sees the adapter gone.
    Lifetime _lifetime;
};
