/*
 * Wires one printer's MQTT client, camera capture, camera live view and file transfer together
 * behind the PrinterAdapter interface. The constructor gives each part callbacks into the adapter.
 * MQTT snapshots are mapped to a runtime state, stamped with camera health, developer mode and the
 * access-code flag, and then reported. Camera health changes and MQTT flag changes republish the
 * current state. The live view takes its model and chamber-image choice from the capture and
 * pauses with it. connect() starts the camera warm-up only after MQTT is up, and disconnect() and
 * the destructor end the live view before the capture.
 */
#include "printers/bambu/bambu_printer_adapter.h"

#include <QFile>
#include <QHostAddress>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "printers/bambu/bambu_ftp_transfer.h"
#include "printers/bambu/bambu_status_mapper.h"

// Every callback captures `this`, so it may run only while the adapter lives.
BambuPrinterAdapter::BambuPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks,
                                         std::unique_ptr<BambuFileTransfer> files)
    : PrinterAdapter(std::move(callbacks)), _config(std::move(config)), _files(std::move(files)) {
    // Without a given transfer, FTPS is used with the record's address, access credential and
    // model.
    if (!_files)
        _files =
            std::make_unique<BambuFtpTransfer>(_config.ipAddress, _config.accessCredential, _config.model);
    BambuCameraCapture::Options camera;
    camera.host = _config.ipAddress;
    camera.accessCode = _config.accessCredential;
    camera.printerId = _config.id;
    camera.model = _config.model;
    // The label is computed on each call, so a cloud serial registered later shows up in later log
    // lines.
    camera.logLabel = [this] { return _logLabel(); };
    camera.onHealthChanged = [this] { _publishState(); };
    // _liveView is still null while the capture is built, so the null check covers calls that come
    // before the end of the constructor.
    camera.liveViewRunning = [this] { return _liveView && _liveView->streaming(); };
    _camera = std::make_unique<BambuCameraCapture>(std::move(camera));
    BambuMqttClient::Callbacks cb;
    // Each MQTT snapshot is mapped together with the client's local print start time, then stamped
    // by _withCameraHealth before it is reported.
    cb.onSnapshot = [this](const BambuPrinterSnapshot& snapshot) {
        reportSnapshot(
            _withCameraHealth(BambuStatusMapper::toRuntime(snapshot, _mqtt->localPrintStartedAt())));
    };
    // The model is kept for reprobeCamera's blank case, and the camera takes it in the background
    // before the model is forwarded.
    cb.onModelDetected = [this](const QString& model) {
        _reportedModel = model;
        spawn(_updateCameraModel(model), QStringLiteral("camera model update"));
        reportModel(model);
    };
    cb.onFirmwareDetected = [this](const QString& version) { reportFirmware(version); };
    // The new flag value is ignored: _publishState reads developer mode from the client again
    // through runtimeState().
    cb.onDeveloperModeChanged = [this](std::optional<bool>) { _publishState(); };
    // A rejected access code makes the published state offline, whatever the last snapshot says.
    cb.onAccessCodeRejectedChanged = [this](bool rejected) { _publishState(rejected); };
    _mqtt = std::make_unique<BambuMqttClient>(
        _config.ipAddress, _config.lanSerial, _config.accessCredential, _config.model,
        [this] { return _logLabel(); }, std::move(cb));

    BambuCameraLiveStream::Options live;
    live.host = _config.ipAddress;
    live.accessCode = _config.accessCredential;
    live.logLabel = [this] { return _logLabel(); };
    // The live view asks the capture on each use, so a reprobe of the capture changes what its
    // next connection uses.
    live.model = [this] { return _camera->model(); };
    live.chamberImage = [this] { return _camera->usesChamberImage(); };
    // Starting the live view makes the capture yield, and each live frame is handed back to the
    // capture.
    live.onStarting = [this] { _camera->yieldToLiveView(); };
    live.onFrame = [this](const QByteArray& jpeg) { _camera->noteLiveFrame(jpeg); };
    live.paused = [this] { return _camera->paused(); };
    live.waitWhilePaused = [this] { return _camera->waitWhilePaused(); };
    _liveView = std::make_unique<BambuCameraLiveStream>(std::move(live));
}

BambuPrinterAdapter::~BambuPrinterAdapter() {
    // The camera reports its health through this adapter: it ends first.
    _liveView->dispose();
    // Disposed after the live view, whose callbacks read and pause through the capture.
    _camera->dispose();
}

// Prefers the session's cloudSerial callback over the record's serial. An absent or empty serial
// gives "pending".
QString BambuPrinterAdapter::_logLabel() const {
    // The session registers the printer after this adapter was made: ask for the serial each time.
    const std::optional<QString> serial =
        callbacks().cloudSerial ? callbacks().cloudSerial() : _config.cloudSerial;
    if (serial && !serial->isEmpty())
        return *serial;
    return QStringLiteral("pending");
}

// Adds the fields the status mapper does not fill: camera health, and the developer-mode and
// access-code flags from the MQTT client.
PrinterRuntimeState BambuPrinterAdapter::_withCameraHealth(PrinterRuntimeState state) const {
    state.cameraHealth = cameraHealth();
    state.developerMode = _mqtt->developerMode();
    state.accessCodeRejected = _mqtt->accessCodeRejected();
    return state;
}

// Republishes runtimeState(). With accessCodeRejected true, lanConnected is false and the state is
// offline.
void BambuPrinterAdapter::_publishState(bool accessCodeRejected) {
    PrinterRuntimeState state = runtimeState();
    if (accessCodeRejected) {
        state.lanConnected = false;
        state.state = RorediConnectionState::offline;
    }
    reportSnapshot(state);
}

// --- connection -------------------------------------------------------------------------------

QCoro::Task<void> BambuPrinterAdapter::connect() {
    // The address reaches TLS, FTP and camera addresses: only a plain IP address is accepted.
    if (QHostAddress(_config.ipAddress).isNull())
        throw RorediError(
            QStringLiteral("Printer address \u201c%1\u201d is not an IP address").arg(_config.ipAddress));
    // A failed MQTT connect throws out of here and the warm-up never starts. On success the
    // warm-up is spawned and not awaited.
    co_await _mqtt->connect();
    spawn(_prepareCameraAfterMqtt(), QStringLiteral("camera warm-up"));
}

QCoro::Task<void> BambuPrinterAdapter::disconnect() {
    _liveView->dispose(); // ffmpeg ends with the session
    _camera->dispose();
    co_await _mqtt->disconnect();
}

// Skips a record without a model. It polls every 250 ms for up to 10 s, at most 40 waits, until
// the first snapshot arrives or MQTT drops. Then it probes, captures one test frame, publishes the
// state and deletes the frame file. The alive check after each suspension stops the work once the
// adapter is gone.
QCoro::Task<void> BambuPrinterAdapter::_prepareCameraAfterMqtt() {
    if (!_config.model || _config.model->trimmed().isEmpty())
        co_return;
    auto alive = aliveGuard();
    const Duration until = appClock().monotonic() + Duration(10000);
    while (!_mqtt->lastSnapshot() && _mqtt->isConnected() && appClock().monotonic() < until) {
        co_await appClock().sleep(Duration(250));
        if (!alive)
            co_return;
    }
    std::optional<QString> file;
    try {
        co_await _camera->probe(true);
        if (!alive)
            co_return;
        file = co_await _camera->captureFrame();
        if (!alive)
            co_return;
        _publishState();
    } catch (const std::exception& e) {
        // `file` is set only when captureFrame returned before the failure.
        if (file)
            QFile::remove(*file);
        if (alive)
            appLog().camera(_logLabel() + QStringLiteral(" camera warm-up failed: ") + errorText(e));
        co_return;
    }
    if (file)
        QFile::remove(*file);
}

// Takes the model by value, so the spawned coroutine keeps its own copy after the MQTT callback
// returns.
QCoro::Task<void> BambuPrinterAdapter::_updateCameraModel(QString model) {
    co_await _camera->updateModel(std::move(model));
}

// A blank model counts as absent. A given model is stored in the record, while an absent one falls
// back to the MQTT-reported model, which may itself be absent. The live view reconnects only when
// usesChamberImage() differs before and after the update.
QCoro::Task<void> BambuPrinterAdapter::reprobeCamera(std::optional<QString> model) {
    auto alive = aliveGuard();
    if (model && model->trimmed().isEmpty())
        model.reset();
    if (model)
        _config.model = model;
    else
        model = _reportedModel;
    const bool chamberBefore = _camera->usesChamberImage();
    co_await _camera->updateModel(std::move(model));
    if (alive && _camera->usesChamberImage() != chamberBefore)
        _liveView->reconnect();
}

std::optional<CameraHealth> BambuPrinterAdapter::cameraHealth() const {
    return _camera->health();
}

// Before any snapshot, the empty snapshot is mapped, so the gcode state reads IDLE.
PrinterRuntimeState BambuPrinterAdapter::runtimeState() const {
    return _withCameraHealth(BambuStatusMapper::toRuntime(
        _mqtt->lastSnapshot().value_or(BambuPrinterSnapshot::empty()), _mqtt->localPrintStartedAt()));
}

std::optional<QString> BambuPrinterAdapter::firmwareVersion() const {
    return _mqtt->firmwareVersion();
}

QCoro::Task<std::optional<QString>> BambuPrinterAdapter::captureCameraFrame() {
    return _camera->captureFrame();
}

std::shared_ptr<JpegFrameStream> BambuPrinterAdapter::liveCameraStream() {
    return _liveView->streamFrames();
}

QCoro::Task<std::optional<QString>> BambuPrinterAdapter::fetchTimelapseFile(QString workDir) {
    return _files->downloadTimelapse(std::move(workDir));
}

Json BambuPrinterAdapter::buildOstrelStatus(const QString& serial,
                                            const std::optional<QString>& jobId) const {
    return _mqtt->ostrelStatus(serial, jobId);
}

Json BambuPrinterAdapter::buildOstrelStatusUpdate(const QString& serial,
                                                  const std::optional<QString>& jobId) const {
    return _mqtt->ostrelStatusUpdate(serial, jobId);
}
