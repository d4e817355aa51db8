/*
 * Sends a cloud print to the printer. The job message is checked, the file is downloaded into the
 * work folder, its slice info is read, and it is uploaded with the camera paused. Then the AMS and
 * rack-nozzle mappings are built and the print command is published over MQTT. startCloudPrint
 * sets _sendingCloudPrint around the whole send. cleanupFinishedJobFile reads that flag and
 * _uploadCounter, so the deletion of an earlier file is dropped once a newer upload has started.
 * finishedJobKey derives a key for a finished or failed job from the last snapshot.
 */
#include <QDir>
#include <QFile>
#include <QUrl>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "printers/bambu/bambu_ams_print.h"
#include "printers/bambu/bambu_ftp_client.h"
#include "printers/bambu/bambu_nozzle_rack.h"
#include "printers/bambu/bambu_printer_adapter.h"
#include "printers/bambu/bambu_slice_info.h"
#include "printers/bambu/bambu_three_mf_archive.h"
#include "printers/cloud_file_download.h"
#include "printers/extruder_label.h"

namespace {

// For example, {1, -1, 3} gives "[1,-1,3]" and an empty list gives "[]".
QString intListText(const QList<int>& list) {
    QStringList parts;
    for (int v : list)
        parts << QString::number(v);
    return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
}

QString boolText(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The adapter went away while the print was being sent.
RorediError printLinkClosed() {
    return RorediError(QStringLiteral("The printer connection closed while the print was being sent"));
}

// A name that stays inside the working folder: one plain path component.
bool isPlainFileName(const QString& name) {
    // Rejects empty names, "." and "..", both separators and NUL, so QDir::filePath keeps the
    // result directly under the work folder. For example, "../x" is refused because it contains
    // '/'.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

} // namespace

// gcodeFile takes precedence, and threemfFile is used only when gcodeFile is missing or empty. The
// URL must parse in strict mode, have a host and use http or https.
QCoro::Task<void> BambuPrinterAdapter::startCloudPrint(Json job, QString workDir) {
    auto alive = _lifetime.guard();
    const QString jobId = jsonFieldText(job, "jobId").value_or(QString());
    const QString jobName = jsonFieldText(job, "jobName").value_or(QString());
    QString url = jsonFieldText(job, "gcodeFile").value_or(QString());
    if (url.isEmpty())
        url = jsonFieldText(job, "threemfFile").value_or(QString());
    if (url.isEmpty())
        throw RorediError(QStringLiteral("Print message missing gcodeFile or threemfFile URL"));
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        throw RorediError(QStringLiteral("The print file address is not an http or https URL"));
    // Developer mode is optional: only a known off value refuses the print, and an unknown one
    // lets it go on.
    if (_mqtt->developerMode() == false)
        throw RorediError(QStringLiteral(
            "Developer Mode is off on this printer, so it refuses print commands. On the printer: Settings → "
            "Network → LAN Only Mode → Developer Mode, restart it, then re-enter the new access code in "
            "Roredi."));

    // The exception is caught rather than let through so that the flag is cleared before the
    // failure is rethrown.
    _sendingCloudPrint = true;
    std::exception_ptr failure;
    try {
        co_await _sendCloudPrint(std::move(job), std::move(workDir), url, jobId, jobName);
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the adapter has ended, its members are gone: the flag is left untouched and the
    // closed-link error replaces any other failure.
    if (!alive)
        throw printLinkClosed();
    _sendingCloudPrint = false;
    if (failure)
        std::rethrow_exception(failure);
}

// Keeps its own guard and checks it after each suspension, so an adapter that ends mid-send turns
// into printLinkClosed.
QCoro::Task<void> BambuPrinterAdapter::_sendCloudPrint(Json job, QString workDir, QString url, QString jobId,
                                                       QString jobName) {
    auto alive = _lifetime.guard();
    appLog().cloudPrint(QStringLiteral("downloading print file jobId=%1 name=%2").arg(jobId, jobName));
    const QString urlName = QUrl(url).fileName();
    // The remote name is derived from the URL's last path component, and the downloaded file is
    // saved under that same name.
    const QString name = BambuFtpClient::deriveRemoteFilename(urlName);
    if (!isPlainFileName(name))
        throw RorediError(QStringLiteral("Refused print file name \u201c%1\u201d").arg(urlName));
    const QString path = QDir(workDir).filePath(name);
    qint64 bytes = 0;
    // Download errors become one readable message, but if the adapter ended during the download
    // the closed-link error wins.
    try {
        bytes = co_await CloudFileDownload::fetch(url, path, QStringLiteral("the print file server"));
    } catch (const std::exception& e) {
        if (!alive)
            throw printLinkClosed();
        throw RorediError(QStringLiteral("Failed to download print file (%1)").arg(errorText(e)));
    }
    if (!alive)
        throw printLinkClosed();
    appLog().cloudPrint(QStringLiteral("downloaded %1 bytes as %2 → %3").arg(bytes).arg(urlName, name));

    // Read before the upload: a project that would unpack outside its folder or to an absurd
    // size never reaches the printer.
    BambuSliceInfo slice;
    try {
        slice = BambuSliceInfo::read(path);
    } catch (const BambuThreeMfRefused&) {
        // A refused archive is deleted before the error is rethrown.
        QFile::remove(path);
        throw;
    }

    // The record's model wins, and an absent or blank one falls back to the model reported over
    // MQTT. The same value goes to the transfer, the AMS mapping, the log and the rack decision.
    std::optional<QString> model = _config.model;
    if (!model || model->trimmed().isEmpty())
        model = _mqtt->model();
    appLog().cloudPrint(QStringLiteral("uploading %1 to printer via FTPS").arg(name));
    _files->setModel(model);
    // The counter and name are set before the upload starts, so a deletion spawned by an earlier
    // cleanup already sees the counter changed.
    ++_uploadCounter;
    _lastUploadedFile = name;
    {
        // The printer serves one camera connection beside the upload badly: none while it runs.
        BambuCameraCapture::Pause cameraPause = _camera->pauseForUpload();
        _liveView->interrupt(); // the live view waits for the pause to end
        co_await _files->uploadFile(path, name);
    }
    if (!alive)
        throw printLinkClosed();
    appLog().cloudPrint(QStringLiteral("FTP upload complete"));

    const std::vector<Json> trays = BambuAmsPrint::extractTrays(job);
    const QList<int> filamentIds = slice.filamentIds();
    const int plate = slice.plateId();
    const std::optional<int> sliceExtruder = slice.singleNozzleExtruder();
    const std::optional<int> requested = BambuAmsPrint::explicitExtruderFromPrintMessage(job);
    const std::optional<BambuSlotExtruders> slotExtruders = slice.slotExtruders();
    // The extruder passed on is the slice's, not the one the job message requests.
    const BambuPrintAmsMapping mapping = BambuAmsPrint::mappingForPrint(
        job, model, sliceExtruder, filamentIds, slotExtruders ? slotExtruders->extruders : QList<int>());
    // A mismatch between the slice and the requested extruder is only logged.
    if (sliceExtruder && requested && *sliceExtruder != *requested)
        appLog().cloudPrint(
            QStringLiteral("extruder override: 3MF sliced for %1 but Ostrel requested %2 — using the "
                           "slice (gcode drives that nozzle)")
                .arg(extruderLabel(sliceExtruder), extruderLabel(requested)));
    appLog().cloudPrint(
        QStringLiteral(
            "AMS trays=%1 slice_filaments=%2 slice_extruder=%3 slot_extruders=%4 ostrel_extruder=%5 "
            "plate=%6 use_ams=%7 ams_mapping=%8 ams_mapping2=%9 nozzle_mapping=(none) model=%10")
            .arg(QString::number(trays.size()), intListText(filamentIds), extruderLabel(sliceExtruder),
                 slotExtruders ? intListText(slotExtruders->extruders) : QStringLiteral("(none)"),
                 extruderLabel(requested), QString::number(plate), boolText(mapping.useAms),
                 intListText(mapping.amsMapping), dumpJsonText(mapping.amsMapping2))
            .arg(model.value_or(QStringLiteral("?"))));

    const std::optional<QList<int>> nozzleMapping = _rackNozzleMapping(slice, model);
    // A command published while disconnected is dropped: say so instead of reporting a sent print.
    if (!_mqtt->isConnected())
        throw RorediError(
            QStringLiteral("The printer's MQTT connection is down, so the print command was not sent"));
    // An empty job name falls back to the uploaded file name as the title.
    _mqtt->startPrint(mapping.amsMapping, mapping.amsMapping2, name, nozzleMapping, plate,
                      jobName.isEmpty() ? name : jobName, mapping.useAms);
    appLog().cloudPrint(QStringLiteral("print command sent for jobId=%1").arg(jobId));
}

// Returns none without logging for models that are not rack models. Otherwise none results when
// the 3MF has no slot assignment, when nozzles share an extruder, or when resolveMapping refuses.
// For example, slot extruders [0,1,0] with live nozzle 17 give [17,1,17]. The same slots with no
// live id or id 5 give none and the reason "no live rack position". Slots [1,1] give "fixed hotend
// only".
std::optional<QList<int>> BambuPrinterAdapter::_rackNozzleMapping(const BambuSliceInfo& slice,
                                                                  const std::optional<QString>& model) const {
    if (!BambuNozzleRack::isRackModel(model))
        return std::nullopt;
    const std::optional<BambuSlotExtruders> slotInfo = slice.slotExtruders();
    const std::optional<int> live = _mqtt->liveRackNozzleId();
    std::optional<QList<int>> mapping;
    QString reason;
    if (!slotInfo) {
        reason = QStringLiteral("no per-filament nozzle assignment in the 3MF");
    } else if (slotInfo->nozzlesShareExtruder) {
        reason = QStringLiteral("plate uses several rack nozzles — positions not derivable");
    } else {
        mapping = BambuNozzleRack::resolveMapping(slotInfo->extruders, live);
        if (mapping)
            reason =
                QStringLiteral("rack nozzle %1").arg(live ? QString::number(*live) : QStringLiteral("null"));
        else if (slotInfo->extruders.contains(0))
            reason = QStringLiteral("no live rack position (src/tar=%1)")
                         .arg(live ? QString::number(*live) : QStringLiteral("null"));
        else
            reason = QStringLiteral("fixed hotend only");
    }
    appLog().cloudPrint(QStringLiteral("H2C nozzle_mapping %1 — %2 (slot_extruders=%3)")
                            .arg(mapping ? QStringLiteral("set") : QStringLiteral("omitted"), reason,
                                 slotInfo ? intListText(slotInfo->extruders) : QStringLiteral("?")));
    return mapping;
}

// --- the finished job's file ------------------------------------------------------------------

std::optional<QString> BambuPrinterAdapter::finishedJobKey() const {
    // Needs a FINISH or FAILED state in any case, plus a task id or a subtask name. For example,
    // state "finish", task "123" and no subtask give "FINISH|123|".
    const auto& snapshot = _mqtt->lastSnapshot();
    if (!snapshot)
        return std::nullopt;
    const QString state = snapshot->gcodeState.toUpper();
    if (state != QLatin1String("FINISH") && state != QLatin1String("FAILED"))
        return std::nullopt;
    const QString task = snapshot->taskId.value_or(QString());
    const QString subtask = snapshot->subtaskName.value_or(QString());
    if (task.isEmpty() && subtask.isEmpty())
        return std::nullopt;
    return state + QLatin1Char('|') + task + QLatin1Char('|') + subtask;
}

// A skip keeps _lastUploadedFile for the next call. Without a snapshot the state is empty, which
// is not busy, so the deletion goes ahead when MQTT is connected.
void BambuPrinterAdapter::cleanupFinishedJobFile() {
    if (!_lastUploadedFile)
        return;
    const QString file = *_lastUploadedFile;
    if (_sendingCloudPrint) {
        appLog().cloudPrint(
            QStringLiteral("SD cleanup of %1 skipped — a cloud print is being sent").arg(file));
        return;
    }
    const auto& snapshot = _mqtt->lastSnapshot();
    const QString state = snapshot ? snapshot->gcodeState.toUpper() : QString();
    static const QStringList busy{QStringLiteral("PREPARE"), QStringLiteral("SLICING"),
                                  QStringLiteral("RUNNING"), QStringLiteral("PAUSE")};
    const bool connected = _mqtt->isConnected();
    if (!connected || busy.contains(state)) {
        appLog().cloudPrint(
            QStringLiteral("SD cleanup of %1 skipped — printer %2")
                .arg(file, connected ? QStringLiteral("is ") + state : QStringLiteral("not connected")));
        return;
    }
    // Cleared before the deletion is spawned, so a deletion that fails or is dropped is not tried
    // again.
    _lastUploadedFile.reset();
    const int counter = _uploadCounter;
    auto alive = _lifetime.guard();
    // The predicate given to deleteFile is false once the adapter has ended, another upload has
    // been counted or a cloud print is being sent.
    auto shouldDelete = [this, alive, counter] {
        return alive && _uploadCounter == counter && !_sendingCloudPrint;
    };
    spawn(_files->deleteFile(file, std::move(shouldDelete)), QStringLiteral("SD cleanup of ") + file);
}
