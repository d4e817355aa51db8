/*
 * Routes each PrinterAdapter call to the SDCP client, the HTTP transfer or the camera. Client
 * callbacks republish the runtime state on every snapshot and reachability change, and pass the
 * model and firmware up. A cloud print downloads each candidate G-code file in turn, reads its
 * info, uploads it and starts it from /local/, stopping at the first that succeeds. Status reads
 * use the client's effective snapshot, so an acknowledged completion reads as print status 0.
 */
#include "printers/elegoo/elegoo_printer_adapter.h"

#include <QDir>

#include "core/app_logger.h"
#include "core/elegoo_ostrel_make.h"
#include "core/roredi_error.h"
#include "printers/camera_frame_file.h"
#include "printers/cloud_file_download.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/elegoo/elegoo_status_mapper.h"

namespace {

// Raised when the guard shows the adapter's lifetime ended during a suspended await, so the task
// stops instead of using members again.
RorediError adapterGone() {
    return RorediError(QStringLiteral("The printer connection was closed"));
}

} // namespace

ElegooPrinterAdapter::ElegooPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks)
    : PrinterAdapter(std::move(callbacks)), _config(std::move(config)) {
    // The lambda captures this and reads the label at each call, not once, so every part built
    // here logs under the adapter's current label.
    auto label = [this] { return _label(); };
    _camera =
        std::make_unique<ElegooCamera>(_config.ipAddress, Ports().camera, QStringLiteral("/video"), label);
    _transfer = std::make_unique<ElegooHttpTransfer>(_config.ipAddress, Ports().control, label);
    ElegooSdcpClient::Callbacks cb;
    cb.logLabel = label;
    // Both callbacks ignore their argument and republish the whole runtime state, which is rebuilt
    // from the client.
    cb.onSnapshot = [this](const ElegooPrinterSnapshot&) { _publish(); };
    cb.onConnectionChanged = [this](bool) { _publish(); };
    cb.onModelDetected = [this](const QString& model) { reportModel(model); };
    cb.onFirmwareDetected = [this](const QString& version) { reportFirmware(version); };
    _client = std::make_unique<ElegooSdcpClient>(_config.ipAddress, Ports().control, std::move(cb));
}

ElegooPrinterAdapter::~ElegooPrinterAdapter() = default;

QString ElegooPrinterAdapter::_label() const {
    // An absent or empty cloud serial gives "pending".
    return _config.cloudSerial && !_config.cloudSerial->isEmpty() ? *_config.cloudSerial
                                                                  : QStringLiteral("pending");
}

ElegooPrinterSnapshot ElegooPrinterAdapter::_snapshot() const {
    // Before the first status report this is a default snapshot, so mappers never receive an
    // absent value.
    return _client->effectiveSnapshot().value_or(ElegooPrinterSnapshot());
}

void ElegooPrinterAdapter::_publish() {
    reportSnapshot(runtimeState());
}

QCoro::Task<void> ElegooPrinterAdapter::connect() {
    // Completes when the first attempt ends; a failed attempt is retried by the client and does
    // not raise here.
    co_await _client->connect();
}

QCoro::Task<void> ElegooPrinterAdapter::disconnect() {
    _client->disconnect();
    co_return;
}

PrinterRuntimeState ElegooPrinterAdapter::runtimeState() const {
    return ElegooStatusMapper::toRuntime(_snapshot(), _gcode, _client->isLanConnected(),
                                         _client->lastFrameAt());
}

std::optional<QString> ElegooPrinterAdapter::firmwareVersion() const {
    return _client->firmware();
}

bool ElegooPrinterAdapter::cameraAvailable() const {
    // A camera status reported by the printer wins; only without one is the model's camera support
    // looked up.
    if (const auto& status = _client->cameraStatus())
        return *status != 0;
    return ElegooOstrelMake::hasCamera(_config.model, ElegooProtocol::cc1);
}

QCoro::Task<std::optional<QString>> ElegooPrinterAdapter::captureCameraFrame() {
    auto alive = _lifetime.guard();
    // The id is copied before the await, so the write below needs nothing from this object.
    const QString id = _config.id;
    const std::optional<QByteArray> frame = co_await _camera->captureFrame();
    if (!frame)
        co_return std::nullopt;
    co_return CameraFrameFile::write(id, *frame);
}

std::shared_ptr<JpegFrameStream> ElegooPrinterAdapter::liveCameraStream() {
    return _camera->liveFrames();
}

QCoro::Task<void> ElegooPrinterAdapter::startCloudPrint(Json job, QString workDir) {
    auto alive = _lifetime.guard();
    // The busy check runs only once a status report exists; before that the print is attempted.
    if (_client->effectiveSnapshot()) {
        const ElegooPrinterSnapshot snapshot = _snapshot();
        if (ElegooStatusMapper::statusCode(snapshot) != 0)
            throw RorediError(
                QStringLiteral("The Centauri Carbon will not accept a file while it is busy (%1). Wait "
                               "for the current job to finish or cancel it, then retry.")
                    .arg(ElegooStatusMapper::statusLabel(snapshot)));
    }
    const QString jobId = jsonFieldText(job, "jobId").value_or(QStringLiteral("?"));
    const QString jobName = jsonFieldText(job, "jobName").value_or(QStringLiteral("?"));
    const QList<CloudPrintFile> candidates = CloudPrintFileResolver::elegooCandidates(job);
    if (candidates.isEmpty())
        throw RorediError(
            QStringLiteral("Print message has no .gcode URL — the Centauri Carbon only accepts gcode "
                           "(SupportFileType: [\"gcode\"])"));
    QStringList keys;
    for (const auto& c : candidates)
        keys << c.sourceKey;
    appLog().event(QStringLiteral("Print file received jobId=%1 name=%2 candidates=%3")
                       .arg(jobId, jobName, keys.join(QStringLiteral(", "))));

    // Only the last failure's text reaches the final error: with three failing candidates it reads
    // "All print file URLs failed (3 tried): " followed by the third error.
    QString lastError;
    for (const CloudPrintFile& candidate : candidates) {
        QString error;
        try {
            appLog().cloudPrint(
                QStringLiteral("downloading %1 from %2").arg(candidate.fileName, candidate.sourceKey));
            const QString path = QDir(workDir).filePath(candidate.fileName);
            const qint64 bytes = co_await CloudFileDownload::fetch(candidate.url, path, candidate.sourceKey);
            // Each await may outlive the adapter, so alive is checked before members are used
            // again.
            if (!alive)
                throw adapterGone();
            appLog().cloudPrint(
                QStringLiteral("downloaded %1 bytes as %2").arg(bytes).arg(candidate.fileName));
            const GcodeInfo gcode = co_await GcodeInfo::fromFile(path);
            if (!alive)
                throw adapterGone();
            // Stored before the upload, so status built during and after it describes this file
            // even if the upload fails.
            _gcode = gcode;
            appLog().cloudPrint(QStringLiteral("Elegoo gcode: %1 bytes, filament %2mm")
                                    .arg(gcode.fileSize.value_or(0))
                                    .arg(gcode.filamentMm.value_or(0)));
            co_await _transfer->upload(path, candidate.fileName);
            if (!alive)
                throw adapterGone();
            // The upload does not need the control socket, but the start command does; without the
            // socket the command would only be dropped with a warning.
            if (!_client->isSocketOpen())
                throw RorediError(QStringLiteral("The printer control connection is down"));
            // Uses the same name the transfer uploaded, under /local/, where the transfer waited
            // for the file to be served.
            _client->startPrint(QStringLiteral("/local/") + candidate.fileName);
            appLog().cloudPrint(
                QStringLiteral("Elegoo print started jobId=%1 via %2").arg(jobId, candidate.sourceKey));
            co_return;
        } catch (const std::exception& e) {
            error = errorText(e);
        }
        // Checked outside the try, so a destroyed adapter ends the loop rather than moving on to
        // the next candidate.
        if (!alive)
            throw adapterGone();
        appLog().warn(
            QStringLiteral("Print download/upload failed for %1: %2").arg(candidate.sourceKey, error));
        lastError = error;
    }
    throw RorediError(
        QStringLiteral("All print file URLs failed (%1 tried): %2").arg(candidates.size()).arg(lastError));
}

QCoro::Task<void> ElegooPrinterAdapter::pause(std::optional<QString> type) {
    // Any other type, or none, sends the same pause without a warning.
    if (type && *type == QLatin1String("filament"))
        appLog().warn(QStringLiteral(
            "Elegoo filament pause requested — issuing a normal pause (no SDCP filament-change command)"));
    _client->pause();
    co_return;
}

QCoro::Task<void> ElegooPrinterAdapter::resume() {
    _client->resume();
    co_return;
}

QCoro::Task<void> ElegooPrinterAdapter::cancel() {
    _client->stop();
    co_return;
}

QCoro::Task<void> ElegooPrinterAdapter::sendGcode(QString) {
    appLog().warn(QStringLiteral("Elegoo sendGcode ignored — SDCP has no arbitrary G-code command"));
    co_return;
}

QCoro::Task<void> ElegooPrinterAdapter::jogPrinter(Json) {
    appLog().warn(QStringLiteral("Elegoo jogPrinter ignored — Cmd 401/402 payloads not yet verified"));
    co_return;
}

QCoro::Task<void> ElegooPrinterAdapter::handleCustomCommand(QString command) {
    // Every other command completes without effect.
    if (command == QLatin1String("BED_CLEAN"))
        co_await dismissTerminalState();
}

QCoro::Task<void> ElegooPrinterAdapter::enableTimelapse(bool enable) {
    _client->setTimelapse(enable);
    co_return;
}

QCoro::Task<void> ElegooPrinterAdapter::dismissTerminalState() {
    // Acknowledging makes a completed status read as 0, and publishing right away shows that
    // without waiting for the refresh's answer.
    _client->markCompletionAcknowledged();
    _client->requestStateRefresh();
    _publish();
    co_return;
}

Json ElegooPrinterAdapter::buildOstrelStatus(const QString& serial,
                                             const std::optional<QString>& jobId) const {
    // Both builders use the effective snapshot and the G-code info of the last downloaded job.
    return ElegooStatusMapper::toOstrelStatus(serial, _snapshot(), jobId, _gcode);
}

Json ElegooPrinterAdapter::buildOstrelStatusUpdate(const QString& serial,
                                                   const std::optional<QString>& jobId) const {
    return ElegooStatusMapper::toStatusUpdate(serial, _snapshot(), jobId, _gcode);
}
