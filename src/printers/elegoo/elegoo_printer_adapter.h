/*
 * Declares the printer driver, which implements PrinterAdapter by delegating to three owned parts:
 * the SDCP client for control and status, the HTTP transfer for uploads, and the camera for
 * frames. It also keeps the G-code info of the last downloaded job so that status mapping can use
 * it.
 */
#pragma once

#include <QString>

#include <memory>

#include "core/lifetime.h"
#include "core/printer_config.h"
#include "printers/elegoo/elegoo_camera.h"
#include "printers/elegoo/elegoo_http_transfer.h"
#include "printers/elegoo/elegoo_sdcp_client.h"
#include "printers/gcode_info.h"
#include "printers/printer_adapter.h"

// The driver for the Elegoo Centauri Carbon (SDCP over a WebSocket on port 3030, uploads over
// HTTP on the same port, MJPEG camera on port 3031).
class ElegooPrinterAdapter : public PrinterAdapter {
public:
    // A default Ports() gives the port numbers the constructor passes to the client, the transfer
    // and the camera.
    struct Ports {
        quint16 control = 3030;
        quint16 camera = 3031;
    };

    ElegooPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks = {});
    ~ElegooPrinterAdapter() override;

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
    QCoro::Task<void> enableTimelapse(bool enable) override;
    QCoro::Task<void> dismissTerminalState() override;

    Json buildOstrelStatus(const QString& serial, const std::optional<QString>& jobId) const override;
    Json buildOstrelStatusUpdate(const QString& serial, const std::optional<QString>& jobId) const override;

    ElegooSdcpClient& client() { return *_client; }
    ElegooCamera& camera() { return *_camera; }
    const GcodeInfo& lastGcode() const { return _gcode; }

private:
    QString _label() const;
    ElegooPrinterSnapshot _snapshot() const;
    void _publish();

    // Members are destroyed in reverse order, so the camera, transfer and client, whose label
    // callbacks read _config, go before it.
    PrinterConfig _config;
    // Set by startCloudPrint before the upload; until the first cloud print it stays
    // default-constructed.
    GcodeInfo _gcode;
    std::unique_ptr<ElegooCamera> _camera;
    std::unique_ptr<ElegooHttpTransfer> _transfer;
    std::unique_ptr<ElegooSdcpClient> _client;
    Lifetime _lifetime;
};
