#pragma once

#include <QString>

#include <memory>
#include <utility>

#include "core/lifetime.h"
#include "core/printer_config.h"
#include "printers/cloud_print_file.h"
#include "printers/moonraker/moonraker_client.h"
#include "printers/printer_adapter.h"

// The driver for every printer behind Moonraker: QIDI (with its Box), Snapmaker (U1 tool
// changer) and Klipper-based Elegoo printers. One MoonrakerClient per session start.
//
// connect() completes even when the printer does not answer: reachability and a refused API key
// show in the runtime state. While a cloud print is being downloaded and sent to an idle printer,
// the printer reads "Preparing".
class MoonrakerPrinterAdapter : public PrinterAdapter {
public:
    static constexpr Duration jobShowLimit = std::chrono::seconds(15);
    static constexpr Duration jobShowStep = std::chrono::milliseconds(500);

    MoonrakerPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks = {});
    ~MoonrakerPrinterAdapter() override;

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
    Json customCommandList() const override;
    QCoro::Task<void> handleCustomCommand(QString command) override;
    QCoro::Task<void> confirmPrintRemoval() override;
    QCoro::Task<void> dismissTerminalState() override;

    Json buildOstrelStatus(const QString& serial, const std::optional<QString>& jobId) const override;
    Json buildOstrelStatusUpdate(const QString& serial, const std::optional<QString>& jobId) const override;

    MoonrakerClient& client() { return *_client; }
    bool sendingPrint() const { return _sendingPrint; }
    // The snapshot reported: the client's effective one, "Preparing" while a print is sent.
    MoonrakerSnapshot currentSnapshot() const;

private:
    using ToolMap = QList<std::pair<int, int>>;
    QCoro::Task<void> _sendCandidates(Json job, QString workDir, QList<CloudPrintFile> candidates,
                                      QString jobId);
    QCoro::Task<void> _sendCandidate(Json job, QString path, QString fileName);
    QCoro::Task<void> _mapQidiBox(Json job, QString path);
    QCoro::Task<ToolMap> _snapmakerToolMap(Json job, QString path);
    QCoro::Task<void> _waitForJob();
    Json _withSlots(Json map) const;
    void _report() const;

    PrinterConfig _config;
    std::unique_ptr<MoonrakerClient> _client;
    bool _sendingPrint = false;
    // After the client: destroyed before it.
    Lifetime _lifetime;
};
