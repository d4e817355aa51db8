#pragma once

#include <QString>

#include <memory>

#include "core/lifetime.h"
#include "core/printer_config.h"
#include "printers/gcode_info.h"
#include "printers/printer_adapter.h"
#include "printers/prusa/prusa_link_client.h"

// The driver for Prusa printers: one PrusaLinkClient per session start. The printer's camera only
// decides whether the cloud is told there is one; the bridge takes no frames from it.
class PrusaPrinterAdapter : public PrinterAdapter {
public:
    PrusaPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks = {});
    ~PrusaPrinterAdapter() override;

    QCoro::Task<void> connect() override;
    QCoro::Task<void> disconnect() override;

    PrinterRuntimeState runtimeState() const override;
    std::optional<QString> firmwareVersion() const override;
    bool cameraAvailable() const override;
    QCoro::Task<std::optional<QString>> captureCameraFrame() override;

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

    // The record as the adapter keeps it (the resolved authentication mode is stored in it).
    const PrinterConfig& config() const { return _config; }
    PrusaLinkClient& client() { return *_client; }
    const GcodeInfo& lastGcode() const { return _lastGcode; }

private:
    void _onConnectionChanged(bool connected);
    QString _serialForLogs() const;

    PrinterConfig _config;
    GcodeInfo _lastGcode;
    std::unique_ptr<PrusaLinkClient> _client;
    // After the client: destroyed before it, so that work it ends on its way out sees the adapter
    // gone too.
    Lifetime _lifetime;
};
