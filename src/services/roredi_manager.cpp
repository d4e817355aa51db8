/*
 * Owns the saved printers and one session per printer, and keeps the combined cloud flag and
 * per-printer runtime state that changed() listeners and the diagnostics snapshot read. initialize
 * loads credentials and printers from the store, corrects stored MACs, starts the watch and then
 * one session per printer. loadWithoutStarting loads the same data but makes _startSession a
 * no-op. Sessions report back through callbacks that update runtime state, save the printer list
 * and emit changed. Each coroutine keeps a QPointer to the manager and returns after an await if
 * the manager is gone.
 */
#include "services/roredi_manager.h"

#include "core/app_config.h"
#include "core/app_logger.h"
#include "core/clock.h"
#include "core/printer_mac.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/credential_store.h"
#include "platform/printer_credential_memory.h"
#include "services/fd_watchdog.h"
#include "services/no_discovery_finders.h"
#include "services/real_discovery_finders.h"
#include "services/real_printer_checks.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSysInfo>
#include <QUrl>

// Any status other than searching is named notFound.
QString printerSearchStatusName(PrinterSearchStatus status) {
    return status == PrinterSearchStatus::searching ? QStringLiteral("searching")
                                                    : QStringLiteral("notFound");
}

namespace {

// A session is deleted from the event loop, never from inside one of its own callbacks.
void retire(std::unique_ptr<RorediSession> session) {
    // Releasing stops the unique_ptr from deleting the session now; deleteLater frees it once
    // control is back in the event loop. A null session is ignored.
    if (session)
        session.release()->deleteLater();
}

// Seconds from `at` to `now`, or JSON null when `at` is unknown. For example, a report at 12:00:00
// read at 12:00:45 gives 45.
Json optionalAge(const std::optional<QDateTime>& at, const QDateTime& now) {
    if (!at)
        return nullptr;
    return at->secsTo(now);
}

} // namespace

// The start time feeds uptimeSeconds. The camera server is created here but only started in
// initialize.
RorediManager::RorediManager(CredentialStore& store, QObject* parent)
    : QObject(parent), _store(store), _mjpegServer(std::make_unique<LanMjpegServer>()),
      _startedAt(appClock().now()) {}

// Sessions are not stopped here; they are only handed to the event loop for deletion.
RorediManager::~RorediManager() {
    for (auto& [id, session] : _sessions)
        retire(std::move(session));
}

void RorediManager::setDiscoveryFinders(std::shared_ptr<DiscoveryFinders> finders) {
    _finders = std::move(finders);
}

void RorediManager::setPrinterChecks(std::shared_ptr<PrinterChecks> checks) {
    _checks = std::move(checks);
}

// Created on first use. Finders given earlier through setDiscoveryFinders win; otherwise
// NoDiscoveryFinders is chosen when ROREDI_NO_LAN_DISCOVERY is set, and RealDiscoveryFinders when
// it is not.
std::shared_ptr<DiscoveryFinders> RorediManager::_findersPtr() {
    if (!_finders) {
        if (qEnvironmentVariableIsSet("ROREDI_NO_LAN_DISCOVERY"))
            _finders = std::make_shared<NoDiscoveryFinders>();
        else
            _finders = std::make_shared<RealDiscoveryFinders>();
    }
    return _finders;
}

// Created on first use unless setPrinterChecks supplied checks first.
std::shared_ptr<PrinterChecks> RorediManager::_checksPtr() {
    if (!_checks)
        _checks = std::make_shared<RealPrinterChecks>();
    return _checks;
}

DiscoveryFinders& RorediManager::finders() {
    return *_findersPtr();
}

PrinterChecks& RorediManager::checks() {
    return *_checksPtr();
}

// Created on first call. initialize calls it before the camera server starts, so diagnostics have
// a watchdog from the start.
FdWatchdog& RorediManager::fdWatchdog() {
    if (!_fdWatchdog)
        _fdWatchdog = std::make_unique<FdWatchdog>();
    return *_fdWatchdog;
}

// Built lazily over the same store the manager uses.
PrinterCredentialMemory& RorediManager::_credentialMemory() {
    if (!_memory)
        _memory = std::make_unique<PrinterCredentialMemory>(_store);
    return *_memory;
}

// Linear search by id. The pointer stays valid until that record is erased or _printers is
// cleared.
PrinterConfig* RorediManager::_find(const QString& id) {
    for (auto& p : _printers)
        if (p->id == id)
            return p.get();
    return nullptr;
}

// Returns copies, so callers and the store's save get a snapshot that later edits do not touch.
QList<PrinterConfig> RorediManager::printers() const {
    QList<PrinterConfig> list;
    for (const auto& p : _printers)
        list.append(*p);
    return list;
}

PrinterRuntimeState RorediManager::runtimeFor(const QString& id) const {
    return _runtime.value(id, PrinterRuntimeState::empty());
}

// nullopt when no search status has been recorded for this printer.
std::optional<PrinterSearchStatus> RorediManager::searchStatusFor(const QString& id) const {
    if (!_searchStatus.contains(id))
        return std::nullopt;
    return _searchStatus.value(id);
}

RorediSession* RorediManager::session(const QString& id) const {
    auto it = _sessions.find(id);
    return it == _sessions.end() ? nullptr : it->second.get();
}

// True when at least one non-null session reports a cloud connection.
void RorediManager::_recomputeConnected() {
    bool any = false;
    for (const auto& [id, session] : _sessions)
        any = any || (session && session->isCloudConnected());
    _connected = any;
}

QCoro::Task<void> RorediManager::_savePrinters() {
    co_await _store.savePrinters(printers());
}

QCoro::Task<void> RorediManager::initialize() {
    QPointer<RorediManager> self(this);
    // The snapshot provider is set before the server starts, so the first diagnostics request
    // already has data.
    _mjpegServer->setDiagnosticsProvider([this] { return diagnosticsSnapshot(); });
    fdWatchdog();
    // A server that fails to start is only logged; printers still load and their sessions still
    // run.
    try {
        co_await _mjpegServer->start();
    } catch (const std::exception& e) {
        appLog().error(QStringLiteral("LAN camera stream unavailable (port %1): %2")
                           .arg(LanMjpegServer::configuredPort())
                           .arg(errorText(e)));
    }
    if (!self)
        co_return;
    _credentials = co_await _store.loadCredentials();
    const QList<PrinterConfig> loaded = co_await _store.loadPrinters();
    if (!self)
        co_return;
    _printers.clear();
    bool macChanged = false;
    for (const PrinterConfig& record : loaded) {
        auto p = std::make_unique<PrinterConfig>(record);
        // The MAC is recomputed from the printer's type and LAN serial. If any stored value
        // differs or is missing, the whole list is saved once before sessions start.
        const QString mac = registrationMacFor(p->type, p->lanSerial);
        if (p->mac != std::optional<QString>(mac)) {
            p->mac = mac;
            macChanged = true;
        }
        _printers.push_back(std::move(p));
    }
    if (macChanged)
        co_await _savePrinters();
    if (!self)
        co_return;
    // The watch starts before the sessions, and each printer gets an empty runtime entry so
    // listeners see it before its session reports.
    _startWatch();
    for (const auto& p : _printers) {
        _runtime[p->id] = PrinterRuntimeState::empty();
        // Sessions start concurrently through spawn, not one after another.
        spawn(_startSession(p->id), QStringLiteral("Roredi session"));
    }
    emit changed();
}

QCoro::Task<void> RorediManager::loadWithoutStarting() {
    QPointer<RorediManager> self(this);
    // Set before the first await, so any _startSession from now on returns at once and no session
    // or camera server runs.
    _startsNothing = true;
    auto credentials = co_await _store.loadCredentials();
    if (!self)
        co_return;
    // Assigned only after the check, so a destroyed manager is never written to.
    _credentials = std::move(credentials);
    const QList<PrinterConfig> loaded = co_await _store.loadPrinters();
    if (!self)
        co_return;
    _printers.clear();
    for (const PrinterConfig& record : loaded) {
        _printers.push_back(std::make_unique<PrinterConfig>(record));
        _runtime[record.id] = PrinterRuntimeState::empty();
    }
}

// Stops the session first, logging a failure without rethrowing it, then hands it to the event
// loop for deletion either way.
QCoro::Task<void> RorediManager::_retireSession(std::unique_ptr<RorediSession> session) {
    if (!session)
        co_return;
    try {
        co_await session->stop();
    } catch (const std::exception& e) {
        appLog().error(session->label() + QStringLiteral(": stopping the session failed: ") + errorText(e));
    }
    retire(std::move(session));
}

QCoro::Task<void> RorediManager::_startSession(QString id) {
    QPointer<RorediManager> self(this);
    if (_startsNothing)
        co_return;
    // The latest start of a printer wins: an earlier one that resumes after it began gives way, so
    // two overlapping starts never leave a session behind unstopped.
    const quint64 turn = ++_startTurns[id];
    // The id is looked up again after each await, because another start may have stored a new
    // session meanwhile. The loop ends only when no session is stored for the id.
    for (auto it = _sessions.find(id); it != _sessions.end(); it = _sessions.find(id)) {
        auto old = std::move(it->second);
        _sessions.erase(it);
        co_await _retireSession(std::move(old));
        if (!self || _startTurns[id] != turn)
            co_return;
    }
    // A printer removed while its old session was stopping gets no new session.
    PrinterConfig* record = _find(id);
    if (!record)
        co_return;
    RorediSession::Callbacks callbacks;
    callbacks.onCloudConnectionChanged = [this](bool) {
        _recomputeConnected();
        emit changed();
    };
    // Any config change reported by a session saves the whole printer list.
    callbacks.onConfigChanged = [this]() -> QCoro::Task<void> { return _savePrinters(); };
    // Each session writes only its own printer's runtime entry, keyed by the id captured here.
    callbacks.onRuntimeState = [this, id](const PrinterRuntimeState& state) {
        _runtime[id] = state;
        emit changed();
    };
    auto session = std::make_unique<RorediSession>(*record, _credentials, _mjpegServer.get(),
                                                   std::move(callbacks), _store, _adapterFactory);
    // The QPointer lets the code after start() tell whether the session still exists.
    QPointer<RorediSession> started(session.get());
    // Stored before start() so that an overlapping start, stop or unbind can find and retire it.
    _sessions[id] = std::move(session);
    try {
        co_await started->start();
    } catch (const std::exception& e) {
        appLog().error(QStringLiteral("Roredi session failed: ") + errorText(e));
    }
    if (self)
        emit changed();
}

QCoro::Task<void> RorediManager::_stopSessions() {
    // The map is moved out first, so starts made during the awaits below never see, or get stopped
    // with, the sessions being retired.
    auto sessions = std::move(_sessions);
    // A moved-from map is valid but unspecified; clearing makes it certainly empty.
    _sessions.clear();
    // Every session is stopped, whatever another one's stop does.
    for (auto& [id, session] : sessions)
        co_await _retireSession(std::move(session));
}

QCoro::Task<void> RorediManager::stopAll() {
    QPointer<RorediManager> self(this);
    co_await _stopSessions();
    if (!self)
        co_return;
    // The camera server stops only after every session has stopped.
    _mjpegServer->stop();
    _connected = false;
}

QCoro::Task<void> RorediManager::restartAll() {
    QPointer<RorediManager> self(this);
    co_await _stopSessions();
    if (!self)
        co_return;
    // Ids are copied first because _printers can change during the awaits below.
    QStringList ids;
    for (const auto& p : _printers)
        ids << p->id;
    for (const QString& id : ids) {
        // Printers start one at a time, each start awaited, unlike the concurrent spawns in
        // initialize.
        co_await _startSession(id);
        if (!self)
            co_return;
    }
}

QCoro::Task<bool> RorediManager::saveCredentials(Credentials credentials) {
    QPointer<RorediManager> self(this);
    // An empty email or PIN is only logged; the credentials are still stored and saved.
    if (credentials.email.isEmpty() || credentials.pin.isEmpty())
        appLog().error(
            QStringLiteral("Cannot save Ostrel Cloud credentials: email and PIN are both required"));
    // Compared as given by the caller, before statusServer is replaced with the default.
    const bool differs = !credentials.sameAs(_credentials);
    credentials.statusServer = Credentials::defaultStatusServer();
    _credentials = credentials;
    co_await _store.saveCredentials(credentials);
    if (!self)
        co_return false;
    bool anyConnected = false;
    for (const auto& [id, session] : _sessions)
        anyConnected = anyConnected || session->isCloudConnected();
    // Unchanged, valid credentials with some session already connected need no reconnect, and
    // false reports that none happened. Every other case reconnects and returns true.
    if (!differs && _credentials.isValid() && anyConnected) {
        emit changed();
        co_return false;
    }
    co_await reconnectCloud();
    if (self)
        emit changed();
    co_return true;
}

QCoro::Task<void> RorediManager::reconnectCloud() {
    QPointer<RorediManager> self(this);
    _connected = false;
    // Collected as QPointers, so a session deleted during an earlier reconnect is skipped and not
    // dereferenced.
    QList<QPointer<RorediSession>> sessions;
    for (const auto& [id, session] : _sessions)
        sessions << QPointer<RorediSession>(session.get());
    for (const auto& session : sessions) {
        if (session)
            co_await session->reconnectCloud(_credentials);
        if (!self)
            co_return;
    }
    // _connected stays false through the reconnects and is then recomputed from the sessions.
    _recomputeConnected();
}

QCoro::Task<void> RorediManager::unbindPrinter(QString id) {
    QPointer<RorediManager> self(this);
    // A running session is taken out of the map before it unbinds, so nothing else reaches it. An
    // unbind failure is logged, and the printer is removed anyway.
    if (auto it = _sessions.find(id); it != _sessions.end()) {
        auto session = std::move(it->second);
        _sessions.erase(it);
        try {
            co_await session->unbind();
        } catch (const std::exception& e) {
            appLog().error(session->label() + QStringLiteral(": unbinding failed: ") + errorText(e));
        }
        retire(std::move(session));
        if (!self)
            co_return;
    }
    // Every record with this id is erased together with its runtime state, outage and search
    // status, and then the list is saved.
    _printers.erase(
        std::remove_if(_printers.begin(), _printers.end(), [&](const auto& p) { return p->id == id; }),
        _printers.end());
    _runtime.remove(id);
    _outages.forget(id);
    _searchStatus.remove(id);
    co_await _savePrinters();
    if (!self)
        co_return;
    _recomputeConnected();
    emit changed();
}

QCoro::Task<void> RorediManager::updatePrinterModel(QString id, QString model) {
    QPointer<RorediManager> self(this);
    // After trimming, an empty model, an unknown id or an unchanged model does nothing, not even a
    // save.
    model = model.trimmed();
    if (model.isEmpty())
        co_return;
    PrinterConfig* record = _find(id);
    if (!record || record->model == std::optional<QString>(model))
        co_return;
    record->model = model;
    co_await _savePrinters();
    if (!self)
        co_return;
    // The model is saved first and then handed to the running session, if there is one; without a
    // session it is only saved.
    if (RorediSession* s = session(id))
        co_await s->applySavedModel(model);
    if (self)
        emit changed();
}

QCoro::Task<void> RorediManager::reregisterPrinter(QString id) {
    QPointer<RorediManager> self(this);
    if (RorediSession* s = session(id))
        co_await s->reregisterCloud();
    if (self)
        emit changed();
}

QCoro::Task<std::optional<SavedLanCredential>> RorediManager::savedLanCredentialFor(QString ipAddress,
                                                                                    QString lanSerial) {
    // Looks up by serial first and by IP only when that finds nothing. An IP match whose serial
    // differs from a given serial is refused: asking for serial A at an IP remembered for serial B
    // gives nullopt.
    const QString serial = lanSerial.trimmed();
    const QString ip = ipAddress.trimmed();
    if (!serial.isEmpty()) {
        auto bySerial = co_await _credentialMemory().findBySerial(serial);
        if (bySerial)
            co_return bySerial;
    }
    if (ip.isEmpty())
        co_return std::nullopt;
    auto byIp = co_await _credentialMemory().findByIp(ip);
    if (byIp && !serial.isEmpty() && byIp->lanSerial != serial)
        co_return std::nullopt;
    co_return byIp;
}

QCoro::Task<void> RorediManager::rememberLanCredential(QString lanSerial, QString ipAddress,
                                                       QString accessCode) {
    co_await _credentialMemory().remember(lanSerial, ipAddress, accessCode);
}

// The first matching case wins: connected, missing credentials, no printers, then the first
// non-blank cloud error found among the runtime states, and otherwise still connecting.
QString RorediManager::cloudStatusSummary() const {
    if (_connected)
        return QStringLiteral("Connected to Ostrel Cloud (") + QUrl(_credentials.statusServer).host() +
               QStringLiteral(").");
    if (!_credentials.isValid())
        return QStringLiteral("Not connected \u2014 no Ostrel Cloud credentials. Add your account email and "
                              "PIN under Credentials.");
    if (_printers.empty())
        return QStringLiteral(
            "Not connected \u2014 credentials saved, but no printers added yet. Add a printer to "
            "bring the bridge online.");
    for (const auto& state : _runtime) {
        const QString error = state.cloudError.value_or(QString()).trimmed();
        if (!error.isEmpty())
            return QStringLiteral("Not connected \u2014 ") + error;
    }
    return QStringLiteral("Connecting to Ostrel Cloud\u2026");
}

// Built from in-memory state only, with no awaits, so the camera server's diagnostics provider can
// call it synchronously.
Json RorediManager::diagnosticsSnapshot() const {
    const QDateTime now = appClock().now();
    Json d = Json::object();
    d["app"] = "Brevant Roredi";
    d["version"] = toStd(AppConfig::version());
    d["platform"] = toStd(QSysInfo::productType() + QLatin1Char(' ') + QSysInfo::productVersion());
    d["pid"] = QCoreApplication::applicationPid();
    d["generatedAt"] = toStd(now.toString(Qt::ISODateWithMs));
    d["uptimeSeconds"] = _startedAt.secsTo(now);
    Json files = Json::object();
    // Open-file figures are JSON null until the watchdog exists and has a reading, and pressure
    // then falls back to unknown.
    const auto open = _fdWatchdog ? _fdWatchdog->lastOpenCount() : std::nullopt;
    const auto limit = _fdWatchdog ? _fdWatchdog->lastSoftLimit() : std::nullopt;
    files["open"] = open ? Json(*open) : Json(nullptr);
    files["limit"] = limit ? Json(*limit) : Json(nullptr);
    files["pressure"] = toStd(fdPressureName(_fdWatchdog ? _fdWatchdog->pressure() : FdPressure::unknown));
    d["openFiles"] = files;
    d["cloud"] = Json{{"connected", _connected}, {"summary", toStd(cloudStatusSummary())}};
    Json list = Json::array();
    for (const auto& p : _printers) {
        const PrinterRuntimeState state = runtimeFor(p->id);
        const RorediSession* s = session(p->id);
        Json item = Json::object();
        // The cloud serial is reported when it is set and non-empty, otherwise the LAN serial.
        item["serial"] = toStd(p->cloudSerial && !p->cloudSerial->isEmpty() ? *p->cloudSerial : p->lanSerial);
        item["model"] = toStd(p->displayModel());
        item["type"] = toStd(p->mfg());
        item["ip"] = toStd(p->ipAddress);
        item["registered"] = p->registered;
        item["lanConnected"] = state.lanConnected;
        // cloudOnline needs both a cloud connection and the online connection state.
        item["cloudOnline"] = state.cloudConnected && state.state == RorediConnectionState::online;
        // The search key appears only for printers that have a recorded search status.
        if (auto search = searchStatusFor(p->id))
            item["search"] = toStd(printerSearchStatusName(*search));
        item["ostrelStatusCode"] = state.ostrelStatusCode;
        item["gcodeState"] = state.gcodeState ? Json(toStd(*state.gcodeState)) : Json(nullptr);
        item["lastPrinterReportAgeSeconds"] = optionalAge(state.reportedAt, now);
        item["lastSnapshotUploadAgeSeconds"] = optionalAge(s ? s->lastSnapshotUploadAt() : std::nullopt, now);
        // The failure fields appear only when the printer's session has recorded a snapshot
        // failure.
        if (s && s->lastSnapshotFailure()) {
            item["lastSnapshotFailure"] = toStd(*s->lastSnapshotFailure());
            item["lastSnapshotFailureAgeSeconds"] = optionalAge(s->lastSnapshotFailureAt(), now);
        }
        if (state.cloudError)
            item["cloudError"] = toStd(*state.cloudError);
        if (state.cloudKeyRejected)
            item["cloudKeyRejected"] = true;
        if (state.accessCodeRejected)
            item["accessCodeRejected"] = true;
        list.push_back(item);
    }
    d["printers"] = list;
    return d;
}
