#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/credentials.h"
#include "core/json.h"
#include "core/printer_config.h"
#include "core/saved_lan_credential.h"
#include "printers/printer_runtime_state.h"
#include "services/roredi_session.h"

class CredentialStore;
class FdWatchdog;
class LanMjpegServer;
class PrinterCredentialMemory;

// State of the automatic search for a printer that stopped answering.
enum class PrinterSearchStatus { searching, notFound };
QString printerSearchStatusName(PrinterSearchStatus status);

// The one object the window talks to: the printer list and the cloud account, one session per
// printer, the latest runtime state of each, and the user's actions on them. Every change the
// window shows ends with changed().
class RorediManager : public QObject {
    Q_OBJECT
public:
    explicit RorediManager(CredentialStore& store, QObject* parent = nullptr);
    ~RorediManager() override;

    // Makes a session's driver; tests replace it.
    void setAdapterFactory(RorediSession::AdapterFactory factory) { _adapterFactory = std::move(factory); }
    // The LAN camera server, created with the manager.
    LanMjpegServer& mjpegServer() const { return *_mjpegServer; }

    QCoro::Task<void> initialize();
    // Stops every session (shutdown).
    QCoro::Task<void> stopAll();
    QCoro::Task<void> restartAll();
    QCoro::Task<bool> saveCredentials(Credentials credentials);
    QCoro::Task<void> reconnectCloud();
    QCoro::Task<void> unbindPrinter(QString id);
    QCoro::Task<void> updatePrinterModel(QString id, QString model);
    QCoro::Task<void> reregisterPrinter(QString id);
    // Stores a new LAN secret for the printer, remembers it for its serial and address, and
    // replaces its session with one using it (administration; roredi_manager_admin.cpp). Raises
    // "Printer not found." for an unknown id.
    QCoro::Task<void> replaceAccessCode(QString id, QString code);

    QCoro::Task<std::optional<SavedLanCredential>> savedLanCredentialFor(QString ipAddress,
                                                                         QString lanSerial);
    QCoro::Task<void> rememberLanCredential(QString lanSerial, QString ipAddress, QString accessCode);

    // Copies.
    QList<PrinterConfig> printers() const;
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

private:
    QCoro::Task<void> _startSession(QString id);
    QCoro::Task<void> _stopSessions();
    // Stops the session (logging a failure) and deletes it from the event loop.
    QCoro::Task<void> _retireSession(std::unique_ptr<RorediSession> session);
    QCoro::Task<void> _savePrinters();
    PrinterCredentialMemory& _credentialMemory();
    PrinterConfig* _find(const QString& id);
    void _recomputeConnected();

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
    QDateTime _startedAt;
    std::unique_ptr<FdWatchdog> _fdWatchdog;
    std::unique_ptr<PrinterCredentialMemory> _memory;
    RorediSession::AdapterFactory _adapterFactory;
};
