/*
 * Adapts a Centauri Carbon 2 to the generic printer interface by composing an MQTT client for
 * status and job control, an HTTP transfer for uploads and a camera, all built in the constructor.
 * Each client snapshot calls _publish, which reports runtimeState. Status and cloud messages come
 * from _snapshot, which shows an idle printer as preparing while a file is being sent, and carry
 * the Canvas tray list. startCloudPrint runs download, G-code parse, Canvas mapping, upload and
 * start command for each candidate URL in turn. After awaits, a lifetime guard stops work once the
 * adapter is gone.
 */
#include "printers/elegoo/elegoo_cc2_printer_adapter.h"

#include <QDir>

#include "core/app_logger.h"
#include "core/elegoo_ostrel_make.h"
#include "core/roredi_error.h"
#include "printers/camera_frame_file.h"
#include "printers/cloud_file_download.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/cloud_slot_request.h"
#include "printers/elegoo/elegoo_cc2_status_mapper.h"
#include "printers/filament_slot_mapping.h"
#include "printers/gcode_filaments.h"

namespace {

// Raised when a lifetime guard shows the adapter was destroyed during an await.
RorediError adapterGone() {
    return RorediError(QStringLiteral("The printer connection was closed"));
}

} // namespace

ElegooCc2PrinterAdapter::ElegooCc2PrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks,
                                                 Endpoints endpoints)
    : PrinterAdapter(std::move(callbacks)), _config(std::move(config)), _endpoints(endpoints) {
    // The label is evaluated on each use, so logs show cloudSerial once it is known and "pending"
    // until then.
    auto label = [this] { return _label(); };
    _camera = std::make_unique<ElegooCamera>(_config.ipAddress, _endpoints.camera,
                                             QStringLiteral("/?action=stream"), label);
    _transfer = std::make_unique<ElegooCc2HttpTransfer>(_config.ipAddress, _config.accessCredential, label,
                                                        _endpoints.upload);
    ElegooCc2Client::Callbacks cb;
    cb.logLabel = label;
    // The snapshot argument is ignored; _publish rebuilds the state from the client through
    // _snapshot.
    cb.onSnapshot = [this](const ElegooCc2Snapshot&) { _publish(); };
    cb.onModelDetected = [this](const QString& model) { reportModel(model); };
    cb.onFirmwareDetected = [this](const QString& version) { reportFirmware(version); };
    _client =
        std::make_unique<ElegooCc2Client>(_config.ipAddress, _config.lanSerial, _config.accessCredential,
                                          std::move(cb), ElegooCc2Client::Timing(), _endpoints.mqtt);
}

ElegooCc2PrinterAdapter::~ElegooCc2PrinterAdapter() = default;

QString ElegooCc2PrinterAdapter::_label() const {
    return _config.cloudSerial && !_config.cloudSerial->isEmpty() ? *_config.cloudSerial
                                                                  : QStringLiteral("pending");
}

ElegooCc2Snapshot ElegooCc2PrinterAdapter::_snapshot() const {
    const ElegooCc2Snapshot real = _client->effectiveSnapshot().value_or(ElegooCc2Snapshot());
    // Only an idle reading (status code 0) is replaced; a busy real state is shown as is, even
    // while sending.
    if (!_sending || ElegooCc2StatusMapper::statusCode(real) != 0)
        return real;
    // A file is going up: show the printer as preparing.
    ElegooCc2Snapshot working;
    working.machineStatus = 2;
    working.subStatus = 0;
    working.currentLayer = 0;
    // Temperatures and targets come from the real reading; status, sub-status and layer are fixed
    // values.
    working.nozzleTemp = real.nozzleTemp;
    working.nozzleTarget = real.nozzleTarget;
    working.bedTemp = real.bedTemp;
    working.bedTarget = real.bedTarget;
    working.chamberTemp = real.chamberTemp;
    return working;
}

void ElegooCc2PrinterAdapter::_publish() {
    reportSnapshot(runtimeState());
}

Json ElegooCc2PrinterAdapter::_withCanvas(Json payload) const {
    const auto& canvas = _client->canvas();
    // The tray list is added only when the Canvas reports itself connected and toOstrelAmsList
    // yields a list; otherwise the payload goes out without "ams".
    if (canvas && canvas->connected)
        if (const auto ams = FilamentSlotMapping::toOstrelAmsList(canvas->trays))
            payload["ams"] = *ams;
    return payload;
}

QCoro::Task<void> ElegooCc2PrinterAdapter::connect() {
    co_await _client->connect();
}

QCoro::Task<void> ElegooCc2PrinterAdapter::disconnect() {
    _client->disconnect();
    co_return;
}

PrinterRuntimeState ElegooCc2PrinterAdapter::runtimeState() const {
    return ElegooCc2StatusMapper::toRuntime(_snapshot(), _client->accessCodeRejected(), _gcode,
                                            _client->isLanConnected());
}

std::optional<QString> ElegooCc2PrinterAdapter::firmwareVersion() const {
    return _client->firmware();
}

bool ElegooCc2PrinterAdapter::cameraAvailable() const {
    return ElegooOstrelMake::hasCamera(_config.model, ElegooProtocol::cc2);
}

// id is copied before the first await, and the guard is checked after each await before any member
// is touched.
QCoro::Task<std::optional<QString>> ElegooCc2PrinterAdapter::captureCameraFrame() {
    auto alive = _lifetime.guard();
    const QString id = _config.id;
    std::optional<QByteArray> frame = co_await _camera->captureFrame();
    if (!alive)
        co_return std::nullopt;
    // One retry only: when a frame fails while the MQTT link is up, the printer is asked to enable
    // the camera, and after cameraRetryPause one more capture is tried. Without a link it gives up
    // at once.
    if (!frame && _client->isConnected()) {
        appLog().info(QStringLiteral("Elegoo CC2 %1 camera down; re-enabling").arg(_label()));
        _client->enableCamera();
        co_await appClock().sleep(_endpoints.cameraRetryPause);
        if (!alive)
            co_return std::nullopt;
        frame = co_await _camera->captureFrame();
    }
    if (!frame)
        co_return std::nullopt;
    co_return CameraFrameFile::write(id, *frame);
}

std::shared_ptr<JpegFrameStream> ElegooCc2PrinterAdapter::liveCameraStream() {
    return _camera->liveFrames();
}

// --- cloud print ------------------------------------------------------------------------------

QCoro::Task<ElegooCc2Client::SlotMap> ElegooCc2PrinterAdapter::_canvasSlotMap(QString file, Json job) {
    // A failed live Canvas read falls back to the last stored Canvas, unless the adapter was
    // destroyed meanwhile.
    auto alive = _lifetime.guard();
    std::optional<ElegooCanvas> canvas;
    try {
        canvas = co_await _client->readCanvas();
    } catch (const std::exception& e) {
        if (!alive)
            throw adapterGone();
        appLog().warn(
            QStringLiteral("Elegoo CC2 Canvas read failed (%1) — using the last reading").arg(errorText(e)));
        canvas = _client->canvas();
    }
    if (!alive)
        throw adapterGone();
    // An empty map results when there is no connected Canvas, it has no trays, or the job does not
    // use the filament changer; startPrint then gets no mapping.
    if (!canvas || !canvas->connected)
        co_return ElegooCc2Client::SlotMap();
    if (canvas->trays.isEmpty()) {
        appLog().warn(QStringLiteral("Elegoo CC2 Canvas reported no trays — starting without a mapping"));
        co_return ElegooCc2Client::SlotMap();
    }
    if (!cloudPrintUsesFilamentChanger(job)) {
        appLog().warn(
            QStringLiteral("Elegoo CC2 print sent for the external spool with a Canvas attached — the "
                           "printer may still feed from its last Canvas tray"));
        co_return ElegooCc2Client::SlotMap();
    }
    const QList<FilamentSlot> trays = canvas->trays;
    const GcodeFilaments filaments = co_await GcodeFilaments::fromFile(file);
    const FilamentSlotMapping::Assignment assignment = FilamentSlotMapping::resolve(filaments, job, trays);
    QStringList entries;
    ElegooCc2Client::SlotMap map;
    // Each assignment entry becomes one (tool, tray) pair in order, logged as e.g. "T0→tray 2,
    // T1→tray 0".
    for (const auto& [tool, tray] : assignment) {
        map.append({tool, tray});
        entries << QStringLiteral("T%1→tray %2").arg(tool).arg(tray);
    }
    appLog().cloudPrint(QStringLiteral("Elegoo CC2 Canvas mapping ") + entries.join(QStringLiteral(", ")));
    co_return map;
}

QCoro::Task<void> ElegooCc2PrinterAdapter::startCloudPrint(Json job, QString workDir) {
    auto alive = _lifetime.guard();
    // One send at a time per adapter; a second call while one is running raises at once.
    if (_sending)
        throw RorediError(QStringLiteral("A print is already being sent to this Centauri Carbon 2."));
    const ElegooCc2Snapshot snapshot = _snapshot();
    // Uses the snapshot as _snapshot shows it, so anything but idle refuses the file.
    if (ElegooCc2StatusMapper::statusCode(snapshot) != 0)
        throw RorediError(
            QStringLiteral("The Centauri Carbon 2 will not accept a file while it is busy (%1). Wait for "
                           "the current job to finish or cancel it, then retry.")
                .arg(ElegooCc2StatusMapper::statusLabel(snapshot)));
    const QString jobId = jsonFieldText(job, "jobId").value_or(QStringLiteral("?"));
    const QString jobName = jsonFieldText(job, "jobName").value_or(QStringLiteral("?"));
    const QList<CloudPrintFile> candidates = CloudPrintFileResolver::elegooCandidates(job);
    if (candidates.isEmpty())
        throw RorediError(
            QStringLiteral("Print message has no .gcode URL — the Centauri Carbon 2 only accepts gcode"));
    QStringList keys;
    for (const auto& c : candidates)
        keys << c.sourceKey;
    appLog().event(QStringLiteral("Print file received jobId=%1 name=%2 candidates=%3")
                       .arg(jobId, jobName, keys.join(QStringLiteral(", "))));
    // _sending is set before _publish, so listeners see the preparing view for the whole download
    // and upload.
    _sending = true;
    _publish();

    QString lastError;
    std::exception_ptr fatal;
    // Candidates are tried in order; a failure in any step moves to the next URL, and only the
    // last error text is kept.
    for (const CloudPrintFile& candidate : candidates) {
        QString error;
        try {
            appLog().cloudPrint(
                QStringLiteral("downloading %1 from %2").arg(candidate.fileName, candidate.sourceKey));
            const QString path = QDir(workDir).filePath(candidate.fileName);
            co_await CloudFileDownload::fetch(candidate.url, path, candidate.sourceKey);
            if (!alive)
                throw adapterGone();
            const GcodeInfo gcode = co_await GcodeInfo::fromFile(path);
            if (!alive)
                throw adapterGone();
            // Stored before the upload so status built during the send uses this file's G-code
            // info; a later failure does not reset it.
            _gcode = gcode;
            const ElegooCc2Client::SlotMap slotMap = co_await _canvasSlotMap(path, job);
            if (!alive)
                throw adapterGone();
            co_await _transfer->upload(path, candidate.fileName);
            if (!alive)
                throw adapterGone();
            co_await _client->startPrint(candidate.fileName, slotMap);
            if (!alive)
                throw adapterGone();
            // Asks for fresh status right after the start command instead of waiting for the next
            // push.
            _client->requestStateRefresh();
            appLog().cloudPrint(
                QStringLiteral("Elegoo CC2 print started jobId=%1 via %2").arg(jobId, candidate.sourceKey));
            _sending = false;
            co_return;
        } catch (const FilamentSlotError&) {
            fatal = std::current_exception();
        } catch (const std::exception& e) {
            error = errorText(e);
        }
        // Checked again after the catch, since a failed step may have awaited past the adapter's
        // destruction.
        if (!alive)
            throw adapterGone();
        if (fatal)
            break;
        appLog().warn(
            QStringLiteral("Print download/upload failed for %1: %2").arg(candidate.sourceKey, error));
        lastError = error;
    }
    // Clearing _sending and publishing puts the real state back before the error propagates.
    _sending = false;
    _publish();
    if (fatal)
        std::rethrow_exception(fatal);
    // The message counts the candidates tried but quotes only the last error.
    throw RorediError(
        QStringLiteral("All print file URLs failed (%1 tried): %2").arg(candidates.size()).arg(lastError));
}

// --- job control ------------------------------------------------------------------------------

QCoro::Task<void> ElegooCc2PrinterAdapter::pause(std::optional<QString> type) {
    // The filament type is only logged; the printer receives a plain pause.
    if (type && *type == QLatin1String("filament"))
        appLog().warn(QStringLiteral("Elegoo CC2 filament pause requested — issuing a normal pause (no known "
                                     "filament-change command)"));
    _client->pause();
    co_return;
}

QCoro::Task<void> ElegooCc2PrinterAdapter::resume() {
    _client->resume();
    co_return;
}

QCoro::Task<void> ElegooCc2PrinterAdapter::cancel() {
    _client->stop();
    co_return;
}

QCoro::Task<void> ElegooCc2PrinterAdapter::sendGcode(QString) {
    appLog().warn(QStringLiteral("Elegoo CC2 sendGcode ignored — no G-code command is documented"));
    co_return;
}

QCoro::Task<void> ElegooCc2PrinterAdapter::jogPrinter(Json) {
    appLog().warn(QStringLiteral("Elegoo CC2 jogPrinter ignored — no motion command is documented"));
    co_return;
}

QCoro::Task<void> ElegooCc2PrinterAdapter::handleCustomCommand(QString command) {
    // Only BED_CLEAN is handled; any other command completes silently.
    if (command == QLatin1String("BED_CLEAN"))
        co_await confirmPrintRemoval();
}

QCoro::Task<void> ElegooCc2PrinterAdapter::confirmPrintRemoval() {
    // Marks the completion acknowledged in the client, asks for fresh status and reports the
    // current state at once rather than after the next push.
    _client->markCompletionAcknowledged();
    _client->requestStateRefresh();
    _publish();
    co_return;
}

QCoro::Task<void> ElegooCc2PrinterAdapter::dismissTerminalState() {
    co_await confirmPrintRemoval();
}

Json ElegooCc2PrinterAdapter::buildOstrelStatus(const QString& serial,
                                                const std::optional<QString>& jobId) const {
    // Both full and partial status go through _withCanvas, so each carries the same tray list.
    return _withCanvas(ElegooCc2StatusMapper::toOstrelStatus(serial, _snapshot(), jobId, _gcode));
}

Json ElegooCc2PrinterAdapter::buildOstrelStatusUpdate(const QString& serial,
                                                      const std::optional<QString>& jobId) const {
    return _withCanvas(ElegooCc2StatusMapper::toStatusUpdate(serial, _snapshot(), jobId, _gcode));
}
