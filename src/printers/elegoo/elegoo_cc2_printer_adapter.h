/*
 * Declares the PrinterAdapter implementation for the Centauri Carbon 2. It covers the base
 * interface's connection, camera, print-control and Ostrel status calls, and adds accessors to the
 * client and camera it owns. It is built from a printer config, callbacks and an Endpoints set of
 * ports; the two-argument form uses Endpoints' defaults. Camera, transfer and client are owned
 * through unique_ptrs, so client() and camera() hand out references that live only as long as the
 * adapter. Members are destroyed in reverse order: _lifetime first, then client, transfer and
 * camera.
 */
#pragma once

#include <QString>

#include <memory>

#include "core/lifetime.h"
#include "core/printer_config.h"
#include "printers/elegoo/elegoo_camera.h"
#include "printers/elegoo/elegoo_cc2_client.h"
#include "printers/elegoo/elegoo_cc2_http_transfer.h"
#include "printers/gcode_info.h"
#include "printers/printer_adapter.h"

// The driver for the Elegoo Centauri Carbon 2 in LAN Only Mode: MQTT on port 1883, uploads with
// HTTP PUT, MJPEG camera on port 8080. The printer serves one camera viewer: a capture while a
// LAN viewer watches takes its frame from that viewer's stream.
class ElegooCc2PrinterAdapter : public PrinterAdapter {
public:
    struct Endpoints {
        quint16 mqtt = 1883;
        quint16 camera = 8080;
        // None: the default HTTP port.
        std::optional<quint16> upload;
        // Three seconds, since a Duration's count is in milliseconds (the HTTP client divides it
        // by 1000 to report seconds).
        Duration cameraRetryPause = Duration(3000);
    };

    ElegooCc2PrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks, Endpoints endpoints);
    // Callbacks may be left out; they default to an empty set.
    explicit ElegooCc2PrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks = {})
        : ElegooCc2PrinterAdapter(std::move(config), std::move(callbacks), Endpoints()) {}
    ~ElegooCc2PrinterAdapter() override;

    QCoro::Task<void> connect() override;
    QCoro::Task<void> disconnect() override;

    PrinterRuntimeState runtimeState() const override;
    std::optional<QString> firmwareVersion() const override;
    bool cameraAvailable() const override;
    QCoro::Task<std::optional<QString>> captureCameraFrame() override;
    std::shared_ptr<JpegFrameStream> liveCameraStream() override;

    QCoro::Task<void> startCloudPrint(Json job, QString workDir) override;
    QCoro::Task<void> pause(std::optional<QString> type) override;
    QCoro::Task<void> resume() override;
    QCoro::Task<void> cancel() override;
    QCoro::Task<void> sendGcode(QString gcode) override;
    QCoro::Task<void> jogPrinter(Json jog) override;
    QCoro::Task<void> handleCustomCommand(QString command) override;
    QCoro::Task<void> confirmPrintRemoval() override;
    QCoro::Task<void> dismissTerminalState() override;

    Json buildOstrelStatus(const QString& serial, const std::optional<QString>& jobId) const override;
    Json buildOstrelStatusUpdate(const QString& serial, const std::optional<QString>& jobId) const override;

    ElegooCc2Client& client() { return *_client; }
    ElegooCamera& camera() { return *_camera; }
    // Reports _sending, which starts false.
    bool isSending() const { return _sending; }

private:
    QString _label() const;
    ElegooCc2Snapshot _snapshot() const;
    Json _withCanvas(Json payload) const;
    void _publish();
    QCoro::Task<ElegooCc2Client::SlotMap> _canvasSlotMap(QString file, Json job);

    PrinterConfig _config;
    Endpoints _endpoints;
    GcodeInfo _gcode;
    bool _sending = false;
    std::unique_ptr<ElegooCamera> _camera;
    std::unique_ptr<ElegooCc2HttpTransfer> _transfer;
    std::unique_ptr<ElegooCc2Client> _client;
    Lifetime _lifetime;
};
