#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/credentials.h"
#include "core/json.h"
#include "core/printer_config.h"
#include "printers/printer_adapter.h"
#include "printers/printer_runtime_state.h"

class CredentialStore;
class LanMjpegServer;
class OstrelCloudHub;
class OstrelSocketClient;
class RsaKeyPairStore;

// Bridges one configured printer: its driver on the LAN and its connection to Ostrel Cloud.
// Connects the LAN side first (retrying with a growing delay), then the cloud side, turns cloud
// commands into driver calls, follows cloud prints until they finish, and publishes the printer's
// runtime state. A session is started once and stopped once; the manager makes a new one for
// every restart.
class RorediSession : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(bool connected)> onCloudConnectionChanged;
        std::function<QCoro::Task<void>()> onConfigChanged;
        std::function<void(const PrinterRuntimeState& state)> onRuntimeState;
    };
    // Makes the printer's driver; the session passes its own callbacks.
    using AdapterFactory = std::function<std::unique_ptr<PrinterAdapter>(const PrinterConfig& config,
                                                                         PrinterAdapterCallbacks callbacks)>;

    static constexpr Duration firstLanRetryDelay = std::chrono::seconds(15);
    static constexpr Duration maxLanRetryDelay = std::chrono::seconds(120);
    static constexpr Duration firstRecoveryDelay = std::chrono::seconds(2);
    static constexpr Duration maxRecoveryDelay = std::chrono::seconds(60);
    static constexpr Duration printStartGrace = std::chrono::seconds(300);
    static constexpr Duration dismissAfterCancel = std::chrono::seconds(2);

    RorediSession(PrinterConfig& config, Credentials credentials, LanMjpegServer* mjpegServer,
                  Callbacks callbacks, CredentialStore& store, AdapterFactory adapterFactory = {});
    ~RorediSession() override;

    QCoro::Task<void> start();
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
    QString printerDirectory() const { return _printerDirectory; }
    std::optional<QString> plateClearedKey() const { return _plateClearedKey; }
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
    QCoro::Task<void> _connectLanThenCloud();
    QCoro::Task<void> _connectOstrel();
    QCoro::Task<void> _recoverCloud();
    QCoro::Task<void> _closeCloudLinks();
    // `what` is "connect" or "reconnect", as in the log lines.
    void _showCloudConnectFailure(const std::exception& error, const QString& what);
    QCoro::Task<void> _dropCloud(std::optional<QString> error);
    void _startRecovery();
    bool _accountComplete() const { return !_credentials.email.isEmpty() && !_credentials.pin.isEmpty(); }

    void _onSnapshot(PrinterRuntimeState state);
    void _handlePrinterState(PrinterRuntimeState& state);
    void _abandonCloudPrint(const QString& reason);
    QCoro::Task<void> _reportCanceledThenIdle(QPointer<OstrelSocketClient> client, QString jobId,
                                              QString reason);
    QCoro::Task<void> _onModelDetected(QString model);
    // Drivers with a camera to look for again (Bambu): reprobe it and announce the feed anew.
    QCoro::Task<void> _reprobeCamera();
    QCoro::Task<void> _startPrint(Json payload);
    void _rememberPlateCleared(const std::optional<QString>& key);
    bool _plateAlreadyCleared() const;
    void _publish();
    RorediConnectionState _connectionState(bool lan, bool cloud) const;
    std::optional<QString> _currentJobId() const;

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
    std::vector<Timer> _pendingTimers;
    bool _stopped = false;
    bool _keyRejected = false;
    bool _recovering = false;
    bool _recoverAgain = false;
    bool _cloudPrintPending = false;
    bool _cloudPrintStarted = false;
    std::optional<qint64> _cloudPrintSentAtMs;
    bool _wasActive = false;
    bool _completionReported = false;
    std::optional<QString> _plateClearedKey;
    std::optional<QString> _feedKey;
};
