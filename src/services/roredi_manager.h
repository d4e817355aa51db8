#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/credentials.h"
#include "core/json.h"
#include "core/printer_config.h"
#include "core/saved_lan_credential.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/discovery_summary.h"
#include "printers/discovered_device.h"
#include "printers/printer_runtime_state.h"
#include "services/printer_outages.h"
#include "services/roredi_session.h"
#include "services/shared_runs.h"

class CredentialStore;
class DiscoveryFinders;
class FdWatchdog;
class PrinterChecks;
class LanMjpegServer;
class PrinterCredentialMemory;

// State of the automatic search for a printer that stopped answering.
enum class PrinterSearchStatus { searching, notFound };
QString printerSearchStatusName(PrinterSearchStatus status);

// What a discovery run looks for: every family (no brand) or one; the PrusaLink secret and user
// name let the Prusa search read each printer's identity.
struct DiscoveryRequest {
    std::optional<PrinterType> brand;
    QString prusaSecret;
    QString prusaUsername = QStringLiteral("maker");
};

// A printer the user picked in the add-printer dialog, with what they entered for it.
struct NewPrinterRequest {
    DiscoveredDevice device;
    // The serial typed or confirmed by the user; blank takes the device's.
    QString serial;
    // The access code, API key or PrusaLink password, stored as given.
    QString accessCode;
    // The model picked for Bambu, Klipper (QIDI, Snapmaker, Elegoo Neptune) and Prusa printers.
    std::optional<QString> bambuMake;
    std::optional<QString> moonrakerMake;
    std::optional<QString> prusaModel;
    QString prusaUsername;
};

// The one object the window talks to: the printer list and the cloud account, one session per
// printer, the latest runtime state of each, and the user's actions on them. Every change the
// window shows ends with changed().
//
// It also finds printers (roredi_manager_discovery.cpp): the user's discovery runs, the probe of
// one address and the completion of a picked device; relocates configured printers that stopped
// answering (roredi_manager_relocation.cpp): a watch every 10 s, quick searches, subnet sweeps,
// shared runs, discover-and-reconnect; and adds printers and changes their access codes and
// addresses after proving them (roredi_manager_onboarding.cpp). Every search goes through the
// DiscoveryFinders and every proof through the PrinterChecks, both replaceable.
class RorediManager : public QObject {
    Q_OBJECT
public:
    explicit RorediManager(CredentialStore& store, QObject* parent = nullptr);
    ~RorediManager() override;

    // Makes a session's driver; tests replace it.
    void setAdapterFactory(RorediSession::AdapterFactory factory) { _adapterFactory = std::move(factory); }
    // The finders and the connection checks; the real ones unless replaced (before initialize()).
    void setDiscoveryFinders(std::shared_ptr<DiscoveryFinders> finders);
    void setPrinterChecks(std::shared_ptr<PrinterChecks> checks);
    DiscoveryFinders& finders();
    PrinterChecks& checks();
    CredentialStore& store() const { return _store; }
    // The LAN camera server, created with the manager.
    LanMjpegServer& mjpegServer() const { return *_mjpegServer; }

    QCoro::Task<void> initialize();
    // Reads the stored account and printers and starts nothing: no session, no LAN camera server,
    // no watch, then or later. Such a manager proves and stores changes for the administration
    // commands while no bridge runs (their caller holds the store lock).
    QCoro::Task<void> loadWithoutStarting();
    // Stops every session (shutdown).
    QCoro::Task<void> stopAll();
    QCoro::Task<void> restartAll();
    QCoro::Task<bool> saveCredentials(Credentials credentials);
    QCoro::Task<void> reconnectCloud();
    QCoro::Task<void> unbindPrinter(QString id);
    QCoro::Task<void> updatePrinterModel(QString id, QString model);
    QCoro::Task<void> reregisterPrinter(QString id);

    QCoro::Task<std::optional<SavedLanCredential>> savedLanCredentialFor(QString ipAddress,
                                                                         QString lanSerial);
    QCoro::Task<void> rememberLanCredential(QString lanSerial, QString ipAddress, QString accessCode);

    // Discovery (roredi_manager_discovery.cpp). A run cancels the one before it; a cancelled run
    // raises DiscoveryCancelledException. Result: how many devices are now discovered.
    QCoro::Task<int> discoverPrinters(DiscoveryRequest request = {});
    // What answers at one IPv4 address; raises "Invalid IPv4 address: <ip>" for anything else.
    QCoro::Task<QList<DiscoveredDevice>> discoverAtIp(QString ip,
                                                      std::optional<PrinterType> brand = std::nullopt,
                                                      QString prusaSecret = QString(),
                                                      QString prusaUsername = QStringLiteral("maker"));
    // Completes a discovered device with its serial (and model) using the secret; none for an
    // unknown key.
    QCoro::Task<std::optional<DiscoveredDevice>>
    enrichDiscoveredDevice(QString secret, QString deviceKey,
                           QString prusaUsername = QStringLiteral("maker"));
    void cancelDiscovery();

    // Rediscovery and relocation (roredi_manager_relocation.cpp).
    static constexpr Duration watchInterval = std::chrono::seconds(10);
    static constexpr Duration quickSearchLimit = std::chrono::seconds(30);
    static constexpr Duration sweepLimit = std::chrono::seconds(90);
    // A full search for the printer (find-printer dialog): true when found, at its old or a new
    // address (and then moved there).
    QCoro::Task<bool> searchForPrinter(QString id);
    // Discovers every family and moves each lost printer to where it was found.
    QCoro::Task<DiscoverySummary> discoverAndReconnect();

    // Adding and changing printers (roredi_manager_onboarding.cpp). Each raises RorediError with
    // the text for the user when the printer does not answer as entered, leaving the list as it was.
    QCoro::Task<void> addPrinter(NewPrinterRequest request);
    QCoro::Task<void> updateAccessCode(QString id, QString code);
    QCoro::Task<void> setPrinterAddress(QString id, QString address);

    // Copies.
    QList<PrinterConfig> printers() const;
    QList<DiscoveredDevice> discovered() const { return _discovered.values(); }
    bool discovering() const { return _discovering; }
    // 0…1 of the current run, and its progress text (empty when idle).
    double discoveryProgress() const { return _discoveryProgress; }
    QString discoveryStatus() const { return _discoveryStatus; }
    Credentials credentials() const { return _credentials; }
    PrinterRuntimeState runtimeFor(const QString& id) const;
    std::optional<PrinterSearchStatus> searchStatusFor(const QString& id) const;
    bool hasCloudCredentials() const { return _credentials.isValid(); }
    bool connected() const { return _connected; }
    RorediSession* session(const QString& id) const;

    QString cloudStatusSummary() const;
    bool localNetworkBlocked() const { return false; }
    Json diagnosticsSnapshot() const;
    FdWatchdog& fdWatchdog();

signals:
    void changed();
    // discovering(), discoveryProgress() or discoveryStatus() changed (changed() follows too).
    void discoveryProgressChanged();

private:
    QCoro::Task<void> _startSession(QString id);
    QCoro::Task<void> _stopSessions();
    // Stops the session (logging a failure) and deletes it from the event loop.
    QCoro::Task<void> _retireSession(std::unique_ptr<RorediSession> session);
    QCoro::Task<void> _savePrinters();
    PrinterCredentialMemory& _credentialMemory();
    PrinterConfig* _find(const QString& id);
    void _recomputeConnected();
    std::shared_ptr<DiscoveryFinders> _findersPtr();
    std::shared_ptr<PrinterChecks> _checksPtr();
    // Four dot-separated numbers 0…255, without leading zeros; none for anything else.
    static std::optional<QString> _ipv4(const QString& text);

    // discovery runs (roredi_manager_discovery.cpp)
    QCoro::Task<int> _runDiscovery(DiscoveryRequest request, DiscoveryToken token);
    QCoro::Task<void> _discoverBambu(DiscoveredDeviceMap& found, DiscoveryToken token);
    QCoro::Task<QList<DiscoveredDevice>> _probeAddress(QString ip, std::optional<PrinterType> brand,
                                                       QString prusaSecret, QString prusaUsername);
    QCoro::Task<DiscoveredDevice> _enrichBambu(DiscoveredDevice device, QString secret);
    void _setProgress(const QString& status, double fraction);
    void _endDiscovery(const DiscoveryToken& token);
    QStringList _localSubnets();

    // relocation (roredi_manager_relocation.cpp)
    void _startWatch();
    void _watchTick();
    QCoro::Task<void> _relocateInBackground(QString id, bool full);
    QCoro::Task<bool> _relocate(QString id, bool full);
    QCoro::Task<std::optional<QString>> _findByLanSerial(PrinterConfig config);
    QCoro::Task<std::optional<QString>> _sweepForLanSerial(PrinterConfig config);
    QCoro::Task<std::optional<QString>> _moonrakerSweep(PrinterConfig config);
    QCoro::Task<QList<DiscoveredDevice>> _sharedBambuRun();
    QCoro::Task<QList<DiscoveredDevice>> _sharedElegooRun();
    QCoro::Task<std::optional<DiscoveredDevice>> _identifyAt(PrinterConfig config, QString address);
    QCoro::Task<void> _moveTo(QString id, QString address, QString reason);
    void _forgetOutage(const QString& id);
    void _setSearchStatus(const QString& id, std::optional<PrinterSearchStatus> status);
    QSet<QString> _lanConnectedAddresses() const;

    // onboarding (roredi_manager_onboarding.cpp)
    QCoro::Task<void> _addChecked(NewPrinterRequest request);
    std::optional<QString> _ownerOfAccessCode(const QString& code, const QString& lanSerial) const;

    CredentialStore& _store;
    std::unique_ptr<LanMjpegServer> _mjpegServer;
    // Records live behind pointers: sessions hold references to them.
    std::vector<std::unique_ptr<PrinterConfig>> _printers;
    std::map<QString, std::unique_ptr<RorediSession>> _sessions;
    // Counts the starts of each printer's session, so that the latest one wins.
    std::map<QString, quint64> _startTurns;
    QMap<QString, PrinterRuntimeState> _runtime;
    QMap<QString, PrinterSearchStatus> _searchStatus;
    Credentials _credentials;
    bool _connected = false;
    // Loaded by loadWithoutStarting(): sessions never start.
    bool _startsNothing = false;
    QDateTime _startedAt;
    std::unique_ptr<FdWatchdog> _fdWatchdog;
    std::unique_ptr<PrinterCredentialMemory> _memory;
    RorediSession::AdapterFactory _adapterFactory;

    std::shared_ptr<DiscoveryFinders> _finders;
    std::shared_ptr<PrinterChecks> _checks;
    // discovery state
    DiscoveredDeviceMap _discovered;
    bool _discovering = false;
    double _discoveryProgress = 0;
    QString _discoveryStatus;
    DiscoveryToken _discoveryToken;
    SharedRuns<QList<DiscoveredDevice>> _sharedRuns;
    SharedRuns<QList<DiscoveredDevice>> _moonrakerSweeps;
    // outage state
    PrinterOutages _outages;
    Timer _watchTimer;
};
