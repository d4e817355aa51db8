/*
 * Drives one Prusa printer over PrusaLink through a PrusaLinkClient that the constructor builds
 * with callbacks back into the adapter. The callbacks store the resolved authentication mode in
 * the config and turn each polled snapshot into runtime state through PrusaStatusMapper. connect()
 * must fetch the printer's info before polling starts and probes the camera last. Job commands
 * first resolve the active PrusaLink job id, and a cloud print tries its candidate files in turn:
 * download, read the G-code, upload and start. Each coroutine holds a Lifetime guard and stops, or
 * throws PrusaLinkClientGone, once the adapter is gone after an await.
 */
#include "printers/prusa/prusa_printer_adapter.h"

#include <QDir>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "printers/cloud_file_download.h"
#include "printers/cloud_print_file_resolver.h"
#include "printers/ostrel_jog.h"
#include "printers/prusa/prusa_link_client_gone.h"
#include "printers/prusa/prusa_status_mapper.h"

PrusaPrinterAdapter::PrusaPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks)
    : PrinterAdapter(std::move(callbacks)), _config(std::move(config)) {
    // Every callback captures this, so it is only valid while the adapter that owns _client
    // exists.
    PrusaLinkClient::Callbacks cb;
    cb.logLabel = [this] {
        // Prefers a non-empty cloud serial and otherwise falls back to the LAN serial, which is
        // used even when empty.
        if (_config.cloudSerial && !_config.cloudSerial->isEmpty())
            return *_config.cloudSerial;
        return _config.lanSerial;
    };
    cb.onAuthModeResolved = [this](PrusaAuthMode mode) {
        // Stored in _config first, so config() already returns the resolved mode when the report
        // goes out.
        _config.prusaAuthMode = mode;
        reportAuthMode(mode);
    };
    cb.onSnapshot = [this](const PrusaPrinterSnapshot& snapshot) {
        // An effective snapshot from the client replaces the one just polled. The connection flag
        // is read from the client at report time.
        const PrusaPrinterSnapshot shown = _client->effectiveSnapshot().value_or(snapshot);
        reportSnapshot(PrusaStatusMapper::toRuntime(shown, _client->lanConnected()));
    };
    cb.onConnectionChanged = [this](bool connected) { _onConnectionChanged(connected); };
    // The printer's IP address is the host that the client talks to.
    _client = std::make_unique<PrusaLinkClient>(_config.prusaCredentials(), _config.ipAddress, std::move(cb));
}

// Members are destroyed in reverse order, so _lifetime ends before _client and guards see the
// adapter gone during the client's teardown.
PrusaPrinterAdapter::~PrusaPrinterAdapter() = default;

// With a snapshot on hand, it is re-reported under the new connection flag. Without one, only a
// drop is reported, as a bare offline state; a connect before the first poll reports nothing.
void PrusaPrinterAdapter::_onConnectionChanged(bool connected) {
    if (const auto& last = _client->lastSnapshot()) {
        reportSnapshot(PrusaStatusMapper::toRuntime(*last, connected));
    } else if (!connected) {
        PrinterRuntimeState offline;
        offline.state = RorediConnectionState::offline;
        reportSnapshot(offline);
    }
}

QString PrusaPrinterAdapter::_serialForLogs() const {
    // Uses the serial from the fetched info when it is non-empty, and the IP address before info
    // arrives or when the serial is blank.
    if (const auto& info = _client->info(); info && !info->serial.isEmpty())
        return info->serial;
    return _config.ipAddress;
}

// --- connection -------------------------------------------------------------------------------

QCoro::Task<void> PrusaPrinterAdapter::connect() {
    // Taken before the first await and checked after each one, because the adapter may be
    // destroyed while the coroutine is suspended.
    auto alive = _lifetime.guard();
    const PrusaLinkInfo info = co_await _client->fetchInfo();
    if (!alive)
        co_return;
    // Model and firmware are reported trimmed, and only when something is left after trimming.
    if (info.printerType && !info.printerType->trimmed().isEmpty())
        reportModel(info.printerType->trimmed());
    if (info.firmware && !info.firmware->trimmed().isEmpty())
        reportFirmware(info.firmware->trimmed());
    // Polling starts only after fetchInfo succeeded; if it throws, connect fails and no polling
    // begins.
    co_await _client->startPolling();
    if (!alive)
        co_return;
    co_await _client->probeCameraAvailable();
}

QCoro::Task<void> PrusaPrinterAdapter::disconnect() {
    // Runs synchronously; the returned task is already complete.
    _client->disconnect();
    co_return;
}

PrinterRuntimeState PrusaPrinterAdapter::runtimeState() const {
    // Falls back from the effective snapshot to the last polled one, then to a default snapshot
    // (state "IDLE", no readings), which maps to status code 0.
    const PrusaPrinterSnapshot snapshot =
        _client->effectiveSnapshot().value_or(_client->lastSnapshot().value_or(PrusaPrinterSnapshot()));
    return PrusaStatusMapper::toRuntime(snapshot, _client->lanConnected());
}

std::optional<QString> PrusaPrinterAdapter::firmwareVersion() const {
    const auto& info = _client->info();
    // nullopt until the info is fetched; after that, the info's firmware, which may itself be
    // absent.
    return info ? info->firmware : std::nullopt;
}

bool PrusaPrinterAdapter::cameraAvailable() const {
    return _client->cameraPresent();
}

QCoro::Task<std::optional<QString>> PrusaPrinterAdapter::captureCameraFrame() {
    // Always nullopt: the camera only decides cameraAvailable().
    co_return std::nullopt;
}

// --- cloud print ------------------------------------------------------------------------------

QCoro::Task<void> PrusaPrinterAdapter::startCloudPrint(Json job, QString workDir) {
    auto alive = _lifetime.guard();
    // The "?" placeholders appear only in log lines.
    const QString jobId = jsonFieldText(job, "jobId").value_or(QStringLiteral("?"));
    const QString jobName = jsonFieldText(job, "jobName").value_or(QStringLiteral("?"));
    const QList<CloudPrintFile> candidates = CloudPrintFileResolver::prusaCandidates(job);
    // An empty candidate list fails before any download is attempted.
    if (candidates.isEmpty())
        throw RorediError(
            QStringLiteral("Print message missing gcodeFile/gcode_file or stlFile/stl_file URL"));
    QStringList keys;
    for (const auto& c : candidates)
        keys << c.sourceKey;
    appLog().event(QStringLiteral("Print file received jobId=%1 name=%2 candidates=%3")
                       .arg(jobId, jobName, keys.join(QStringLiteral(", "))));

    QString lastError;
    // The first candidate that downloads, parses and uploads ends the print start; a failure moves
    // on to the next candidate.
    for (const CloudPrintFile& candidate : candidates) {
        std::optional<QString> error;
        try {
            appLog().cloudPrint(
                QStringLiteral("downloading %1 from %2").arg(candidate.fileName, candidate.sourceKey));
            // Each candidate is saved in workDir under its own file name, so two candidates with
            // the same name write to the same path.
            const QString path = QDir(workDir).filePath(candidate.fileName);
            const qint64 bytes = co_await CloudFileDownload::fetch(candidate.url, path, candidate.sourceKey);
            // Thrown instead of going on with a destroyed adapter; the catch below rethrows it
            // rather than counting it as a failed candidate.
            if (!alive)
                throw PrusaLinkClientGone();
            appLog().cloudPrint(
                QStringLiteral("downloaded %1 bytes as %2").arg(bytes).arg(candidate.fileName));
            const GcodeInfo gcode = co_await GcodeInfo::fromFile(path);
            if (!alive)
                throw PrusaLinkClientGone();
            // Set before the upload, so the file info stays even if this upload then fails.
            // buildOstrelStatus reads it.
            _lastGcode = gcode;
            appLog().cloudPrint(QStringLiteral("Prusa gcode: %1 bytes, filament %2mm")
                                    .arg(gcode.fileSize.value_or(0))
                                    .arg(gcode.filamentMm.value_or(0)));
            appLog().cloudPrint(QStringLiteral("uploading %1 to PrusaLink (%2)")
                                    .arg(candidate.fileName, candidate.contentType));
            co_await _client->uploadAndPrint(candidate.contentType, path, candidate.fileName);
            if (!alive)
                throw PrusaLinkClientGone();
            appLog().cloudPrint(
                QStringLiteral("PrusaLink print started jobId=%1 via %2").arg(jobId, candidate.sourceKey));
            co_return;
        } catch (const PrusaLinkClientGone&) {
            throw;
        } catch (const std::exception& e) {
            // Any other std::exception counts as a failure of this candidate; exceptions of other
            // types propagate.
            error = errorText(e);
        }
        // Checked again because the failure may have arrived after the adapter was destroyed.
        if (!alive)
            throw PrusaLinkClientGone();
        appLog().warn(
            QStringLiteral("Print download/upload failed for %1: %2").arg(candidate.sourceKey, *error));
        // Only the last failure is kept for the final message.
        lastError = *error;
    }
    // Reached only when every candidate failed. For example, with two candidates the message reads
    // "All print file URLs failed (2 tried): " followed by the second one's error.
    throw RorediError(
        QStringLiteral("All print file URLs failed (%1 tried): %2").arg(candidates.size()).arg(lastError));
}

// --- job control ------------------------------------------------------------------------------

QCoro::Task<void> PrusaPrinterAdapter::pause(std::optional<QString> type) {
    auto alive = _lifetime.guard();
    const std::optional<qint64> id = co_await _client->resolveJobId();
    if (!alive)
        co_return;
    // With no active job the pause is only logged, and no error is raised.
    if (!id) {
        appLog().warn(QStringLiteral("Prusa pause ignored — no active job on %1").arg(_serialForLogs()));
        co_return;
    }
    co_await _client->pauseJob(*id);
    if (!alive)
        co_return;
    // Only the exact, case-sensitive type "filament" adds M600 (filament change), and only after
    // the pause has been sent.
    if (type && *type == QLatin1String("filament"))
        co_await _client->uploadGcodeCommands(QStringLiteral("M600\n"), false);
}

QCoro::Task<void> PrusaPrinterAdapter::resume() {
    auto alive = _lifetime.guard();
    const std::optional<qint64> id = co_await _client->resolveJobId();
    if (!alive)
        co_return;
    if (!id) {
        appLog().warn(QStringLiteral("Prusa resume ignored — no active job on %1").arg(_serialForLogs()));
        co_return;
    }
    co_await _client->resumeJob(*id);
}

QCoro::Task<void> PrusaPrinterAdapter::cancel() {
    // Unlike pause and resume, it needs no job id.
    co_await _client->stop();
}

QCoro::Task<void> PrusaPrinterAdapter::sendGcode(QString gcode) {
    const auto& last = _client->lastSnapshot();
    // The last polled state is upper-cased; with no snapshot yet the printer counts as IDLE, so
    // the command goes through.
    const QString state = last ? last->printerState.toUpper() : QStringLiteral("IDLE");
    if (state == QLatin1String("PRINTING") || state == QLatin1String("PAUSED") ||
        state == QLatin1String("BUSY")) {
        // The command is dropped with a warning rather than an error.
        appLog().warn(QStringLiteral("Prusa gcode command skipped during active job (%1)").arg(state));
        co_return;
    }
    co_await _client->uploadGcodeCommands(gcode, true);
}

QCoro::Task<void> PrusaPrinterAdapter::jogPrinter(Json jog) {
    const QString gcode = ostrelJogGcode(jog);
    // An empty jog G-code means there is nothing to send. Jogs go through sendGcode, so they are
    // also skipped during an active job.
    if (gcode.isEmpty())
        co_return;
    co_await sendGcode(gcode);
}

QCoro::Task<void> PrusaPrinterAdapter::handleCustomCommand(QString command) {
    // Only the exact text "BED_CLEAN" is handled; any other command is ignored without error.
    if (command == QLatin1String("BED_CLEAN"))
        co_await confirmPrintRemoval();
}

QCoro::Task<void> PrusaPrinterAdapter::confirmPrintRemoval() {
    auto alive = _lifetime.guard();
    const bool cleared = co_await _client->dismissFinishedScreen();
    if (!alive)
        co_return;
    // Marked acknowledged whether or not the screen cleared, then polled once so the reported
    // state updates right away.
    _client->markBedCleanAcknowledged();
    co_await _client->pollOnce();
    if (!alive)
        co_return;
    // The log line depends on whether the printer itself left the FINISHED screen.
    if (cleared)
        appLog().event(QStringLiteral("Prusa bedclean: printer left FINISHED state"));
    else
        appLog().info(
            QStringLiteral("Prusa bedclean: cloud will report idle; LCD may still show FINISHED until "
                           "OK / Set Ready is pressed on the printer"));
}

QCoro::Task<void> PrusaPrinterAdapter::dismissTerminalState() {
    // The result is ignored, and there is no acknowledgement or poll, unlike confirmPrintRemoval.
    co_await _client->dismissFinishedScreen();
}

Json PrusaPrinterAdapter::buildOstrelStatus(const QString& serial,
                                            const std::optional<QString>& jobId) const {
    // _lastGcode is the file of the most recent cloud print, which supplies the file size and
    // filament totals.
    return _client->ostrelStatus(serial, _lastGcode, jobId);
}

Json PrusaPrinterAdapter::buildOstrelStatusUpdate(const QString& serial,
                                                  const std::optional<QString>& jobId) const {
    return _client->ostrelStatusUpdate(serial, _lastGcode, jobId);
}
