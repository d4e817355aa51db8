#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/printer_config.h"
#include "ostrel/ostrel_camera_uploader_host.h"
#include "ostrel/ostrel_camera_uploader_interface.h"
#include "ostrel/ostrel_socket_logger.h"
#include "printers/print_decision.h"
#include "printers/printer_runtime_state.h"

class OstrelCloudHub;
class RsaKeyPairStore;

// One physical printer as Ostrel Cloud sees it, riding on that printer's hub: registration and
// hello (with the cloud's deletion and key rejection), the post-authentication set-up, status
// reports and their cadence, job reports, and the cloud's commands.
//
// The hub, the record and the key store belong to the session and must outlive the client. The
// client writes `cloudSerial` and `registered` of the record in memory; storing them is the
// session's business (onRegistered, onDeleted, onRegistrationCleared).
class OstrelSocketClient : public QObject, public OstrelCameraUploaderHost {
    Q_OBJECT
public:
    // What the session supplies; any may be empty. All run on the event loop inside the
    // client's own work. Async callbacks are copied before they are awaited, so their captures
    // live as long as the call. Notifications (onAuthChanged, onError, onKeyRejected) may change
    // the session's state and start work with spawn(); to close or replace the client they post
    // that to the event loop (the client is still on the stack). Readers (build*, firmwareVersion,
    // statusGate, plateAlreadyCleared, customCommandList) only read: they must not touch the
    // client or its hub.
    struct Callbacks {
        // After a hello the cloud accepted (true), and at every disconnect() (false).
        std::function<void(bool authenticated)> onAuthChanged;
        // A cloud command for the printer ("print", "pause", ...; for Bambu an
        // "enableTimelapse" before each print), awaited: a failure is the command's failure.
        std::function<QCoro::Task<void>(QString event, Json payload)> onCommand;
        // Each status report and statusUpdate report: the printer's maps.
        std::function<Json()> buildStatus;
        std::function<Json()> buildStatusUpdate;
        // Once after each hello: the printer's custom commands.
        std::function<Json()> customCommandList;
        // For the camera uploader: one frame, or nothing.
        std::function<QCoro::Task<std::optional<QString>>()> captureFrame;
        // After a "completed" job report: the time-lapse file to upload, or nothing.
        std::function<QCoro::Task<std::optional<QString>>()> fetchTimelapseFile;
        // After a successful register, before the hello: the new cloud serial, to be stored.
        std::function<QCoro::Task<void>(QString serial)> onRegistered;
        // A refused register or hello (not a key rejection), as text to show.
        std::function<void(QString message)> onError;
        // The cloud's "delete" command, before the client disconnects: forget the registration.
        std::function<QCoro::Task<void>()> onDeleted;
        // A hello answered "DELETED": the registration was cleared and a new one follows.
        std::function<QCoro::Task<void>()> onRegistrationCleared;
        // A hello refused for its signature: another computer holds this printer.
        std::function<void(QString message)> onKeyRejected;
        // For hello and setVersion: the printer's firmware version, if known.
        std::function<std::optional<QString>()> firmwareVersion;
        // For hello: the LAN MJPEG address of the printer's camera, or nothing.
        std::function<QCoro::Task<std::optional<QString>>()> camUrl;
        // Before each status pair. Elegoo, QIDI and Snapmaker only: false while the printer is
        // not connected on the LAN (no report is sent then).
        std::function<bool()> statusGate;
        // After each hello: whether the session already knows the plate was cleared.
        std::function<bool()> plateAlreadyCleared;
        // A `job` report for `jobId` was taken by the socket (whoever asked for it).
        std::function<void(QString jobId)> onJobReported;
        // A print refused because the printer is busy: the cloud must get `jobId` "canceled",
        // once. Without it the client sends that report itself.
        std::function<void(QString jobId)> onPrintRefused;
        // A reader: whether the cloud was already given (or is about to be given) its one report
        // for `jobId`. A print for such a job is ignored: it neither starts nor is answered again.
        std::function<bool(QString jobId)> jobAnswered;
    };

    static constexpr Duration slowStatusPeriod = std::chrono::seconds(30);
    static constexpr Duration fastStatusPeriod = std::chrono::seconds(10);
    static constexpr Duration statusLogInterval = std::chrono::seconds(30);
    static constexpr qint64 idleBeforeCameraIdleMs = 300'000;

    OstrelSocketClient(OstrelCloudHub& hub, PrinterConfig& config, RsaKeyPairStore& keys, Callbacks callbacks,
                       bool cameraAvailable, QObject* parent = nullptr);
    ~OstrelSocketClient() override;

    // Makes the camera uploader at every connect; without a factory the client has none.
    void setCameraUploaderFactory(OstrelCameraUploaderFactory factory) {
        _uploaderFactory = std::move(factory);
    }

    // ---- registration and hello -------------------------------------------------------------
    QCoro::Task<void> connect();
    QCoro::Task<void> disconnect(bool disposeHub = true);
    QCoro::Task<void> unregister();
    void emitSetVersion();
    QCoro::Task<void> resyncCamUrl();
    void updateCameraAvailable(bool available);
    static bool isKeyRejection(const QString& message);

    QString logLabel() const;
    bool authenticated() const { return _authenticated; }
    const QStringList& capabilities() const { return _capabilities; }

    // ---- status, jobs and commands ----------------------------------------------------------
    void notifyPrinterState(const PrinterRuntimeState& state);
    // True when the socket took the report; false when it was not sent (no cloud serial, no job
    // id, no connected socket).
    QCoro::Task<bool> emitJob(QString state, std::optional<QString> jobId = std::nullopt,
                              std::optional<int> printSeconds = std::nullopt,
                              std::optional<int> filamentUsed = std::nullopt);
    // Follows the job a previous client of the same printer followed (before connect): `started`
    // when the printer has reported printing it.
    void continueJob(const QString& jobId, bool started);
    void reportIdleToOstrel(const QString& source);
    void acknowledgePlateCleared() { reportIdleToOstrel(QStringLiteral("bedclean")); }
    // ostrelBoxPrinterType, sent after each hello and when the session learns the model.
    void emitPrinterType();

    static void reportPreparing(Json& map, const QString& jobId, bool legacy = false, bool uploading = false);
    static PrintDecision printDecision(const std::optional<QString>& activeJobId, bool sending,
                                       const QString& newJobId, bool busy, bool printing);
    // Temperatures as sent: floats with two decimals, integers untouched.
    static void roundTemperatures(Json& map);
    // Whole degrees, halves away from zero; text is read as a number; anything else is nothing.
    static std::optional<int> roundedDegrees(const Json& value);

    // The cloud's command handler (installed in the hub after hello).
    QCoro::Task<void> handleCommand(QString event, Json payload);

    // ---- read by the session and tests ------------------------------------------------------
    const std::optional<QString>& jobId() const { return _jobId; }
    bool printing() const { return _printing; }
    bool sending() const { return _sending; }
    bool fastCadenceActive() const { return _fastCadence; }
    bool plateClearedAck() const { return _plateClearedAck; }
    OstrelCameraUploaderInterface* cameraUploader() const { return _uploader.get(); }
    std::optional<QDateTime> lastSnapshotUploadAt() const;
    std::optional<QString> lastSnapshotFailure() const;
    std::optional<QDateTime> lastSnapshotFailureAt() const;

    // ---- OstrelCameraUploaderHost -----------------------------------------------------------
    QString effectiveCloudSerial() const override;
    QString lanSerial() const override { return _config.lanSerial; }
    QCoro::Task<std::optional<QString>> captureFrame() override;
    QCoro::Task<std::optional<Json>> requestUploadUrl(QString jobId, QString type) override;

private:
    // registration (ostrel_socket_client.cpp)
    bool _shouldRegister() const;
    void _wireHubListeners();
    void _onCapabilitiesResponse(const Json& payload);
    QCoro::Task<void> _register();
    QCoro::Task<void> _finishRegistration(QString serial);
    QCoro::Task<void> _hello();
    void _onAuthenticated();
    QCoro::Task<void> _reregisterAfterDeletion();
    void _clearRegistrationState();
    void _postAuthSetup();
    QCoro::Task<void> _resyncHelloCamera();
    QString _appVersion() const;
    std::optional<QString> _firmwareVersion() const;

    // status, jobs and commands (ostrel_socket_client_status.cpp)
    void _startStatusLoop(bool fast);
    void _emitStatusNow();
    std::optional<QString> _sendingPrintJobId() const;
    void _restorePlateClearedAck();
    void _syncCameraMode(int code, bool active);
    bool _refusePrint(const QString& newJobId);
    void _trackStatusUpdateLog(Json update);
    void _logStatusUpdate(const Json& update, bool periodic);
    void _onStatusLogTick();
    void _setUploaderPrinting(bool printing);
    void _stopTimers();

    OstrelCloudHub& _hub;
    PrinterConfig& _config;
    RsaKeyPairStore& _keys;
    Callbacks _callbacks;
    bool _cameraAvailable;
    OstrelCameraUploaderFactory _uploaderFactory;

    bool _needsRegister = false;
    bool _authenticated = false;
    std::optional<QString> _serialNumber;
    bool _listenersWired = false;
    bool _currentCameraAvailable = true;
    std::optional<QString> _lastHelloCamUrl;
    QStringList _capabilities;
    std::unique_ptr<OstrelCameraUploaderInterface> _uploader;
    std::vector<Timer> _setupTimers;

    Timer _statusTimer;
    Timer _statusLogTimer;
    bool _fastCadence = false;
    std::optional<QString> _jobId;
    bool _printing = false;
    bool _sending = false;
    bool _sawActive = false;
    bool _sawPrinting = false;
    std::optional<qint64> _idleSinceMs;
    bool _plateClearedAck = false;
    std::optional<int> _lastStatusCode;
    std::optional<int> _lastNozzle;
    std::optional<int> _lastBed;
    std::optional<QString> _lastGcodeState;
    std::optional<Json> _lastStatusUpdate;
    std::optional<QString> _lastFingerprint;
    std::optional<qint64> _lastStatusLogAtMs;

    OstrelSocketLogger _socketLog;
};
