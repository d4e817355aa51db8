/*
 * Adapts a Moonraker printer to the generic printer adapter. It owns a MoonrakerClient, turns the
 * client's callbacks into snapshot reports, and maps snapshots to runtime and cloud status. It
 * also runs cloud print jobs: download, optional filament mapping, upload, then a wait for the job
 * to show. While a print is being sent, _sendingPrint makes an idle printer read as printing. Each
 * coroutine that awaits takes a _lifetime guard and stops with AdapterGone once the guard fails.
 */
#include "printers/moonraker/moonraker_printer_adapter.h"

#include <QDir>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "printers/camera_frame_file.h"
#include "printers/cloud_file_download.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/cloud_slot_request.h"
#include "printers/filament_slot_mapping.h"
#include "printers/gcode_filaments.h"
#include "printers/moonraker/moonraker_status_mapper.h"
#include "printers/moonraker/qidi_box.h"
#include "printers/ostrel_jog.h"
#include "printers/ostrel_status.h"

namespace {

// Raised when a guard reports the adapter gone; _sendCandidates rethrows it at once instead of
// trying further candidates.
class AdapterGone : public RorediError {
public:
    AdapterGone() : RorediError(QStringLiteral("The printer session ended")) {}
};

} // namespace

MoonrakerPrinterAdapter::MoonrakerPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks)
    : PrinterAdapter(std::move(callbacks)), _config(std::move(config)) {
    MoonrakerClient::Callbacks cb;
    // The label is the cloud serial when one is set and non-empty, else "pending".
    cb.label = [this] {
        return _config.cloudSerial && !_config.cloudSerial->isEmpty() ? *_config.cloudSerial
                                                                      : QStringLiteral("pending");
    };
    cb.onFirmware = [this](const QString& version) { reportFirmware(version); };
    // Reachability changes and new snapshots both push the full runtime state, not just the
    // change.
    cb.onReachableChanged = [this](bool) { _report(); };
    cb.onSnapshot = [this](const MoonrakerSnapshot&) { _report(); };
    _client = std::make_unique<MoonrakerClient>(_config.accessCredential, _config.ipAddress, std::move(cb));
}

MoonrakerPrinterAdapter::~MoonrakerPrinterAdapter() = default;

void MoonrakerPrinterAdapter::_report() const {
    reportSnapshot(runtimeState());
}

QCoro::Task<void> MoonrakerPrinterAdapter::connect() {
    co_await _client->connect();
}

QCoro::Task<void> MoonrakerPrinterAdapter::disconnect() {
    _client->disconnect();
    co_return;
}

MoonrakerSnapshot MoonrakerPrinterAdapter::currentSnapshot() const {
    // Before the first snapshot, a default snapshot stands in.
    const MoonrakerSnapshot snapshot = _client->effectiveSnapshot().value_or(MoonrakerSnapshot());
    // While a send is running and the printer reads idle, a snapshot with state "printing" is
    // returned instead, carrying only the temperatures. Status reports and job-control checks then
    // treat the printer as occupied.
    if (!_sendingPrint || MoonrakerStatusMapper::statusCode(snapshot) != OstrelStatus::idle)
        return snapshot;
    MoonrakerSnapshot preparing;
    preparing.printState = QStringLiteral("printing");
    preparing.nozzleTemp = snapshot.nozzleTemp;
    preparing.nozzleTarget = snapshot.nozzleTarget;
    preparing.bedTemp = snapshot.bedTemp;
    preparing.bedTarget = snapshot.bedTarget;
    preparing.chamberTemp = snapshot.chamberTemp;
    preparing.chamberTarget = snapshot.chamberTarget;
    return preparing;
}

PrinterRuntimeState MoonrakerPrinterAdapter::runtimeState() const {
    return MoonrakerStatusMapper::toRuntime(currentSnapshot(), _client->unauthorized(),
                                            _client->isLanConnected(), _client->lastAnswerAt());
}

std::optional<QString> MoonrakerPrinterAdapter::firmwareVersion() const {
    return _client->softwareVersion();
}

bool MoonrakerPrinterAdapter::cameraAvailable() const {
    return _client->webcamUrl().has_value();
}

QCoro::Task<std::optional<QString>> MoonrakerPrinterAdapter::captureCameraFrame() {
    auto alive = _lifetime.guard();
    const auto jpeg = co_await _client->captureFrame();
    // Returns none when no frame arrived or the adapter ended during the capture.
    if (!alive || !jpeg)
        co_return std::nullopt;
    co_return CameraFrameFile::write(_config.id, *jpeg);
}

// --- cloud print ------------------------------------------------------------------------------

QCoro::Task<void> MoonrakerPrinterAdapter::startCloudPrint(Json job, QString workDir) {
    // Only one send runs at a time, and the busy check uses currentSnapshot, so a real job blocks
    // a new send.
    if (_sendingPrint)
        throw RorediError(QStringLiteral("A print is already being sent to this printer."));
    const MoonrakerSnapshot now = currentSnapshot();
    if (MoonrakerStatusMapper::statusCode(now) != OstrelStatus::idle)
        throw RorediError(
            QStringLiteral("The printer is busy (%1). Wait for the current job to finish or cancel "
                           "it, then retry.")
                .arg(MoonrakerStatusMapper::statusLabel(now)));
    const QString jobId = jsonFieldText(job, "jobId").value_or(QStringLiteral("?"));
    const QString jobName = jsonFieldText(job, "jobName").value_or(QStringLiteral("?"));
    const QList<CloudPrintFile> candidates = CloudPrintFileResolver::elegooCandidates(job);
    if (candidates.isEmpty())
        throw RorediError(QStringLiteral("Print message has no .gcode URL"));
    QStringList keys;
    for (const auto& c : candidates)
        keys << c.sourceKey;
    appLog().event(QStringLiteral("Print file received jobId=%1 name=%2 candidates=%3")
                       .arg(jobId, jobName, keys.join(QStringLiteral(", "))));

    // _sendingPrint is set and reported before the long await. The failure is captured so the flag
    // is cleared before it is rethrown. If the adapter is gone, members are not touched and
    // AdapterGone is thrown instead.
    auto alive = _lifetime.guard();
    _sendingPrint = true;
    _report();
    std::exception_ptr failure;
    try {
        co_await _sendCandidates(job, workDir, candidates, jobId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        throw AdapterGone();
    _sendingPrint = false;
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> MoonrakerPrinterAdapter::_sendCandidates(Json job, QString workDir,
                                                           QList<CloudPrintFile> candidates, QString jobId) {
    auto alive = _lifetime.guard();
    QString lastError;
    // Candidates are tried in order and the first success returns. Other std::exception failures
    // are logged and the next candidate is tried. Example: two candidates that both fail end with
    // "All print file URLs failed (2 tried): " plus the second one's error.
    for (const CloudPrintFile& candidate : candidates) {
        std::optional<QString> error;
        try {
            appLog().cloudPrint(
                QStringLiteral("downloading %1 from %2").arg(candidate.fileName, candidate.sourceKey));
            const QString path = QDir(workDir).filePath(candidate.fileName);
            co_await CloudFileDownload::fetch(candidate.url, path, candidate.sourceKey);
            if (!alive)
                throw AdapterGone();
            co_await _sendCandidate(job, path, candidate.fileName);
            if (!alive)
                throw AdapterGone();
            appLog().cloudPrint(
                QStringLiteral("Klipper print started jobId=%1 via %2").arg(jobId, candidate.sourceKey));
            co_return;
        } catch (const FilamentSlotError&) {
            // Slot-mapping errors stop the send at once, since another URL would meet the same
            // mapping.
            throw;
        } catch (const AdapterGone&) {
            throw;
        } catch (const std::exception& e) {
            error = errorText(e);
        }
        if (!alive)
            throw AdapterGone();
        appLog().warn(
            QStringLiteral("Print download/upload failed for %1: %2").arg(candidate.sourceKey, *error));
        lastError = *error;
    }
    throw RorediError(
        QStringLiteral("All print file URLs failed (%1 tried): %2").arg(candidates.size()).arg(lastError));
}

QCoro::Task<void> MoonrakerPrinterAdapter::_sendCandidate(Json job, QString path, QString fileName) {
    auto alive = _lifetime.guard();
    // The QIDI Box mapping runs as G-code before the upload, while the Snapmaker tool map is
    // passed with the upload itself.
    co_await _mapQidiBox(job, path);
    if (!alive)
        throw AdapterGone();
    const ToolMap toolMap = co_await _snapmakerToolMap(job, path);
    if (!alive)
        throw AdapterGone();
    co_await _client->uploadAndPrint(path, fileName, toolMap);
    if (!alive)
        throw AdapterGone();
    co_await _waitForJob();
}

QCoro::Task<void> MoonrakerPrinterAdapter::_mapQidiBox(Json job, QString path) {
    const auto& box = _client->qidiBox();
    // Nothing is mapped when the printer has no QIDI Box or the Box is disabled.
    if (!box || !box->enabled)
        co_return;
    // A job for the external spool with the Box enabled only logs a warning, and the print still
    // goes ahead.
    if (!cloudPrintUsesFilamentChanger(job)) {
        appLog().warn(
            QStringLiteral("Klipper print sent for the external spool, but the QIDI Box is enabled — it "
                           "will feed the print. Turn the Box off on the printer to print from the "
                           "external spool."));
        co_return;
    }
    auto alive = _lifetime.guard();
    const QList<FilamentSlot> slotList = box->slotList;
    const GcodeFilaments filaments = co_await GcodeFilaments::fromFile(path);
    if (!alive)
        throw AdapterGone();
    const FilamentSlotMapping::Assignment assignment = FilamentSlotMapping::resolve(filaments, job, slotList);
    co_await _client->runGcode(QidiBox::toolMapScript(assignment));
    if (!alive)
        throw AdapterGone();
    QStringList entries;
    for (const auto& [tool, slot] : assignment)
        entries << QStringLiteral("T%1→%2").arg(tool).arg(FilamentSlotMapping::slotLabel(slot));
    appLog().cloudPrint(QStringLiteral("QIDI Box mapping ") + entries.join(QStringLiteral(", ")));
}

QCoro::Task<MoonrakerPrinterAdapter::ToolMap> MoonrakerPrinterAdapter::_snapmakerToolMap(Json job,
                                                                                         QString path) {
    const auto& tools = _client->snapmakerTools();
    // An empty map is returned when the printer lacks print_task_config or reports no toolheads.
    if (!_client->hasPrintTaskConfig() || !tools || tools->isEmpty())
        co_return ToolMap();
    auto alive = _lifetime.guard();
    const QList<FilamentSlot> slotList = *tools;
    const GcodeFilaments filaments = co_await GcodeFilaments::fromFile(path);
    if (!alive)
        throw AdapterGone();
    const FilamentSlotMapping::Assignment assignment = FilamentSlotMapping::resolve(filaments, job, slotList);
    QStringList entries;
    for (const auto& [tool, slot] : assignment)
        entries << QStringLiteral("T%1→toolhead %2").arg(tool).arg(slot + 1);
    appLog().cloudPrint(QStringLiteral("Snapmaker U1 mapping ") + entries.join(QStringLiteral(", ")));
    co_return assignment;
}

QCoro::Task<void> MoonrakerPrinterAdapter::_waitForJob() {
    auto alive = _lifetime.guard();
    // Polls for up to jobShowLimit, in jobShowStep steps, until the last snapshot is active. After
    // the deadline it returns without error. Each round asks for a refresh after sleeping, so the
    // next check can see the new state.
    const qint64 deadline = appClock().monotonicMs() + jobShowLimit.count();
    while (appClock().monotonicMs() < deadline) {
        const auto& last = _client->lastSnapshot();
        if (last && last->isActive())
            co_return;
        co_await appClock().sleep(jobShowStep);
        if (!alive)
            throw AdapterGone();
        _client->requestStateRefresh();
    }
}

// --- job control ------------------------------------------------------------------------------

QCoro::Task<void> MoonrakerPrinterAdapter::pause(std::optional<QString> type) {
    // A filament pause is logged and sent as an ordinary pause.
    if (type && *type == QLatin1String("filament"))
        appLog().warn(QStringLiteral("Klipper filament pause requested — issuing a normal pause"));
    co_await _client->pause();
}

QCoro::Task<void> MoonrakerPrinterAdapter::resume() {
    co_await _client->resume();
}

QCoro::Task<void> MoonrakerPrinterAdapter::cancel() {
    co_await _client->cancel();
}

QCoro::Task<void> MoonrakerPrinterAdapter::sendGcode(QString gcode) {
    co_await _client->runGcode(gcode);
}

QCoro::Task<void> MoonrakerPrinterAdapter::jogPrinter(Json jog) {
    // Jogs are dropped while a job is active, including the "printing" snapshot shown during a
    // send.
    if (currentSnapshot().isActive()) {
        appLog().warn(QStringLiteral("Klipper jog ignored — a job is running"));
        co_return;
    }
    const QString gcode = ostrelJogGcode(jog);
    // A jog that yields no G-code sends nothing.
    if (gcode.isEmpty())
        co_return;
    co_await sendGcode(gcode);
}

Json MoonrakerPrinterAdapter::customCommandList() const {
    return Json::array({Json{{"label", "Bed clean reminder"},
                             {"command", "BED_CLEAN"},
                             {"helpText", "Prompt to clear build plate"}}});
}

// Only BED_CLEAN is handled; any other command is silently ignored.
QCoro::Task<void> MoonrakerPrinterAdapter::handleCustomCommand(QString command) {
    if (command == QLatin1String("BED_CLEAN"))
        co_await confirmPrintRemoval();
}

QCoro::Task<void> MoonrakerPrinterAdapter::confirmPrintRemoval() {
    auto alive = _lifetime.guard();
    // The completion is marked acknowledged before the reset, and the state is reported only if
    // the adapter survived the await.
    _client->markCompletionAcknowledged();
    co_await _client->resetFinishedJob();
    if (!alive)
        co_return;
    _report();
}

QCoro::Task<void> MoonrakerPrinterAdapter::dismissTerminalState() {
    co_await confirmPrintRemoval();
}

// --- cloud status -----------------------------------------------------------------------------

Json MoonrakerPrinterAdapter::_withSlots(Json map) const {
    // An enabled QIDI Box takes priority over Snapmaker toolheads. The "ams" key is added only
    // when toOstrelAmsList yields a list.
    QList<FilamentSlot> slotList;
    if (const auto& box = _client->qidiBox(); box && box->enabled)
        slotList = box->slotList;
    else if (const auto& tools = _client->snapmakerTools())
        slotList = *tools;
    if (slotList.isEmpty())
        return map;
    if (const auto ams = FilamentSlotMapping::toOstrelAmsList(slotList))
        map["ams"] = *ams;
    return map;
}

Json MoonrakerPrinterAdapter::buildOstrelStatus(const QString& serial,
                                                const std::optional<QString>& jobId) const {
    // Built from currentSnapshot, so the "printing" substitute during a send applies to cloud
    // status too.
    return _withSlots(MoonrakerStatusMapper::toOstrelStatus(serial, currentSnapshot(), jobId));
}

Json MoonrakerPrinterAdapter::buildOstrelStatusUpdate(const QString& serial,
                                                      const std::optional<QString>& jobId) const {
    return _withSlots(MoonrakerStatusMapper::toStatusUpdate(serial, currentSnapshot(), jobId));
}
