#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/credentials.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "core/printer_config.h"
#include "ostrel/ostrel_socket_client.h"
#include "printers/printer_adapter.h"
#include "printers/printer_runtime_state.h"
#include "services/cloud_print_follow_up.h"
#include "services/job_report_queue.h"
#include "services/plate_cleared_memory.h"

class CredentialStore;
class LanMjpegServer;
class OstrelCloudHub;
class RsaKeyPairStore;

// Bridges one configured printer: its driver on the LAN and its connection to Ostrel Cloud.
// Connects the LAN side first (retrying with a growing delay), then the cloud side (recovering
// any failed or lost connection with its own growing delay), turns cloud commands into driver
// calls, follows cloud prints until they finish, and publishes the printer's runtime state.
//
// A session is started once and stopped once; the manager makes a new one for every restart.
// stop() ends every piece of work in flight: after each co_await a coroutine of the session
// checks one Lifetime guard, which ends when the session is destroyed or stopped.
//
// The parts live in separate files: the LAN side, start and stop here; the cloud link and its
// recovery in roredi_session_cloud.cpp; the cloud client's callbacks in
// roredi_session_client_wiring.cpp; commands, printer reports and the print follow-up in
// roredi_session_commands.cpp; the LAN MJPEG feed in roredi_session_feed.cpp.
class RorediSession : public QObject {
    Q_OBJECT
public:
    // What the session tells its owner. All run on the event loop, from inside the session's own
    // work: they may read the session but must not destroy it (retire it with deleteLater).
    struct Callbacks {
        // The cloud link became authenticated (true) or was lost or dropped (false).
        std::function<void(bool connected)> onCloudConnectionChanged;
        // The printer record changed (model, cloud serial, registration): save the printer list.
        // Awaited; a failure propagates into the session's step that changed the record.
        std::function<QCoro::Task<void>()> onConfigChanged;
        // The state to show for the printer; called after every change of it.
        std::function<void(const PrinterRuntimeState& state)> onRuntimeState;
    };
    // Makes the printer's driver; the session passes its own callbacks.
    using AdapterFactory = std::function<std::unique_ptr<PrinterAdapter>(const PrinterConfig& config,
                                                                         PrinterAdapterCallbacks callbacks)>;

    static constexpr Duration firstLanRetryDelay = std::chrono::seconds(15);
    static constexpr Duration maxLanRetryDelay = std::chrono::seconds(120);
    static constexpr Duration firstRecoveryDelay = std::chrono::seconds(2);
    static constexpr Duration maxRecoveryDelay = std::chrono::seconds(60);
    static constexpr Duration printStartGrace = CloudPrintFollowUp::startGrace;
    static constexpr Duration dismissAfterCancel = std::chrono::seconds(2);

    RorediSession(PrinterConfig& config, Credentials credentials, LanMjpegServer* mjpegServer,
                  Callbacks callbacks, CredentialStore& store, AdapterFactory adapterFactory = {});
    ~RorediSession() override;

    QCoro::Task<void> start();
    // Never raises: a failing step is logged and the rest still runs.
    QCoro::Task<void> stop();
    QCoro::Task<void> unbind();
    void retryLanNow();
    QCoro::Task<void> reconnectCloud(Credentials credentials);
    QCoro::Task<void> disconnectCloud();
    QCoro::Task<void> markCloudDisconnected();
    QCoro::Task<void> reregisterCloud();
    QCoro::Task<void> applySavedModel(QString model);

    bool isCloudConnected() const;
    std::optional<QDateTime> lastSnapshotUploadAt() const;
    std::optional<QString> lastSnapshotFailure() const;
    std::optional<QDateTime> lastSnapshotFailureAt() const;

    const PrinterRuntimeState& current() const { return _current; }
    const PrinterConfig& config() const { return _config; }
    PrinterAdapter* adapter() const { return _adapter.get(); }
    OstrelSocketClient* cloudClient() const { return _client.get(); }
    QString printerDirectory() const { return _printerDirectory; }
    std::optional<QString> plateClearedKey() const { return _plateCleared.key(); }
    // Job reports the cloud has not taken yet.
    const QList<JobReport>& unsentJobReports() const { return _jobReports->reports(); }
    bool keyRejected() const { return _keyRejected; }
    bool recovering() const { return _recovering; }
    Duration retryDelay() const { return _retryDelay; }
    bool lanRetryPending() const { return _retryTimer != nullptr; }

    // Commands from the cloud client; public for tests.
    QCoro::Task<void> handleCommand(QString name, Json payload);

    // The printer's label in log lines: its cloud serial, else its LAN serial.
    QString label() const;

    // The hub's report of a lost connection: starts recovery unless the key was rejected.
    void onHubDisconnected(std::optional<QString> reason);

private:
    // LAN side and stop (roredi_session.cpp)
    QCoro::Task<void> _connectLanThenCloud();
    void _publish();
    RorediConnectionState _connectionState(bool lan, bool cloud) const;

    // cloud link (roredi_session_cloud.cpp)
    QCoro::Task<void> _connectOstrel();
    // Closes the cloud links and connects anew. With `recoverOnFailure`, any failure but a refused
    // key or a missing account starts recovery. `what` is "connect" or "reconnect", as in the log
    // lines.
    QCoro::Task<void> _connectCloud(QString what, bool recoverOnFailure);
    QCoro::Task<void> _reconnect(Credentials credentials, bool recoverOnFailure);
    QCoro::Task<void> _recoverCloud();
    void _startRecovery();
    bool _cloudWanted() const;
    QCoro::Task<void> _closeCloudLinks();
    void _showCloudConnectFailure(const std::exception& error, const QString& what);
    QCoro::Task<void> _dropCloud(std::optional<QString> error);
    bool _accountComplete() const { return !_credentials.email.isEmpty() && !_credentials.pin.isEmpty(); }
    // Queues a job report and sends what the cloud can take now.
    void _reportJob(const JobReport& report, std::optional<QString> idleReason);
    QCoro::Task<void> _sendJobReports();

    // the cloud client's callbacks (roredi_session_client_wiring.cpp)
    OstrelSocketClient::Callbacks _clientCallbacks();
    void _onAuthChanged(bool authenticated);
    QCoro::Task<void> _onRegistered(QString serial);
    QCoro::Task<void> _onDeleted();
    QCoro::Task<void> _onRegistrationCleared();
    void _onKeyRejected(const QString& reason);
    QCoro::Task<std::optional<QString>> _camUrl();
    std::optional<QString> _currentJobId() const;

    // commands, printer reports and the print follow-up (roredi_session_commands.cpp)
    void _onSnapshot(PrinterRuntimeState state);
    void _carryOut(const CloudPrintFollowUp::Actions& actions);
    QCoro::Task<void> _stopPrinterJob();
    void _dismissLater();
    // Looks at the printer's last state again when the start grace of a pending cloud print ends:
    // a printer that says nothing more must not keep the job "Preparing" for ever.
    void _armStartGrace();
    void _onStartGraceOver();
    QCoro::Task<void> _startPrint(Json payload);
    QCoro::Task<void> _cancel();
    QCoro::Task<void> _bedclean();
    QCoro::Task<void> _enableTimelapse(bool enable);
    QCoro::Task<void> _onModelDetected(QString model);
    // Drivers with a camera to look for again (Bambu): reprobe it and announce the feed anew.
    QCoro::Task<void> _reprobeCamera();
    bool _plateAlreadyCleared() const;

    // LAN MJPEG feed (roredi_session_feed.cpp)
    QCoro::Task<void> _syncLanMjpegFeed(bool resyncHello = false);
    void _removeLanMjpegFeed();
    QCoro::Task<std::optional<QByteArray>> _feedFrame();

    PrinterConfig& _config;
    Credentials _credentials;
    QPointer<LanMjpegServer> _mjpegServer;
    Callbacks _callbacks;
    CredentialStore& _store;
    AdapterFactory _adapterFactory;

    std::unique_ptr<PrinterAdapter> _adapter;
    std::unique_ptr<OstrelCloudHub> _hub;
    std::unique_ptr<RsaKeyPairStore> _keys;
    std::unique_ptr<OstrelSocketClient> _client;
    PrinterRuntimeState _current = PrinterRuntimeState::empty();
    QString _printerDirectory;
    Duration _retryDelay = firstLanRetryDelay;
    Timer _retryTimer;
    Timer _dismissTimer;
    Timer _startGraceTimer;
    bool _stopped = false;
    bool _keyRejected = false;
    bool _recovering = false;
    bool _recoverAgain = false;
    CloudPrintFollowUp _followUp;
    PlateClearedMemory _plateCleared;
    std::unique_ptr<JobReportQueue> _jobReports = std::make_unique<JobReportQueue>();
    bool _sendingJobReports = false;
    std::optional<QString> _idleAfterReports;
    std::optional<QString> _feedKey;
    QStringList _feedAliases;
    // Ends with the session and on stop(): every coroutine checks it after each co_await.
    Lifetime _lifetime;
    // Ends whenever the cloud links close: a connect attempt over them is superseded.
    Lifetime _cloudLink;
};
