#include "printers/bambu/bambu_printer_adapter.h"

#include <QHostAddress>

#include "core/roredi_error.h"
#include "printers/bambu/bambu_camera_model.h"
#include "printers/bambu/bambu_ftp_transfer.h"
#include "printers/bambu/bambu_status_mapper.h"

BambuPrinterAdapter::BambuPrinterAdapter(PrinterConfig config, PrinterAdapterCallbacks callbacks,
                                         std::unique_ptr<BambuFileTransfer> files)
    : PrinterAdapter(std::move(callbacks)), _config(std::move(config)), _files(std::move(files)) {
    if (!_files)
        _files =
            std::make_unique<BambuFtpTransfer>(_config.ipAddress, _config.accessCredential, _config.model);
    BambuMqttClient::Callbacks cb;
    cb.onSnapshot = [this](const BambuPrinterSnapshot& snapshot) {
        reportSnapshot(
            _withCameraHealth(BambuStatusMapper::toRuntime(snapshot, _mqtt->localPrintStartedAt())));
    };
    // The camera learns the model here once it is part of the driver.
    cb.onModelDetected = [this](const QString& model) { reportModel(model); };
    cb.onFirmwareDetected = [this](const QString& version) { reportFirmware(version); };
    cb.onDeveloperModeChanged = [this](std::optional<bool>) { _publishState(); };
    cb.onAccessCodeRejectedChanged = [this](bool rejected) { _publishState(rejected); };
    _mqtt = std::make_unique<BambuMqttClient>(
        _config.ipAddress, _config.lanSerial, _config.accessCredential, _config.model,
        [this] { return _logLabel(); }, std::move(cb));

    BambuCameraLiveStream::Options live;
    live.host = _config.ipAddress;
    live.accessCode = _config.accessCredential;
    live.logLabel = [this] { return _logLabel(); };
    live.model = [this] { return _cameraModel(); };
    live.chamberImage = [this] { return BambuCameraModel::isChamberImageModel(_cameraModel()); };
    _liveView = std::make_unique<BambuCameraLiveStream>(std::move(live));
}

BambuPrinterAdapter::~BambuPrinterAdapter() {
    _liveView->dispose();
}

QString BambuPrinterAdapter::_logLabel() const {
    if (_config.cloudSerial && !_config.cloudSerial->isEmpty())
        return *_config.cloudSerial;
    return QStringLiteral("pending");
}

PrinterRuntimeState BambuPrinterAdapter::_withCameraHealth(PrinterRuntimeState state) const {
    state.cameraHealth = cameraHealth();
    state.developerMode = _mqtt->developerMode();
    state.accessCodeRejected = _mqtt->accessCodeRejected();
    return state;
}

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
    co_await _mqtt->connect();
}

QCoro::Task<void> BambuPrinterAdapter::disconnect() {
    _liveView->dispose(); // ffmpeg ends with the session
    co_await _mqtt->disconnect();
}

PrinterRuntimeState BambuPrinterAdapter::runtimeState() const {
    return _withCameraHealth(BambuStatusMapper::toRuntime(
        _mqtt->lastSnapshot().value_or(BambuPrinterSnapshot::empty()), _mqtt->localPrintStartedAt()));
}

std::optional<QString> BambuPrinterAdapter::firmwareVersion() const {
    return _mqtt->firmwareVersion();
}

QCoro::Task<std::optional<QString>> BambuPrinterAdapter::captureCameraFrame() {
    co_return std::nullopt;
}

std::optional<QString> BambuPrinterAdapter::_cameraModel() const {
    return _mqtt->model() ? _mqtt->model() : _config.model;
}

std::shared_ptr<JpegFrameStream> BambuPrinterAdapter::liveCameraStream() {
    // The chamber-image printers have no live view yet: the LAN MJPEG feed polls snapshots.
    if (BambuCameraModel::isChamberImageModel(_cameraModel()))
        return nullptr;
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
