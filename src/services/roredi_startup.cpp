/*
 * Builds and tears down the running bridge in a fixed order. start takes the data directory's
 * store lock, opens the credential store, then creates and initialises the manager. It then wraps
 * the manager in an admin backend that the control socket serves. The LAN camera server gets its
 * status provider before initialisation. stop closes the socket before stopping sessions, and
 * summary reads only the manager.
 */
#include "services/roredi_startup.h"

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "ostrel/lan_mjpeg_server.h"
#include "platform/store_lock.h"
#include "services/admin_requests.h"
#include "services/control_server.h"
#include "services/control_socket.h"
#include "services/lan_status_report.h"
#include "services/manager_admin_backend.h"
#include "services/roredi_manager.h"

RorediStartup::RorediStartup() = default;
RorediStartup::~RorediStartup() {
    // The socket goes before the manager it serves.
    _control.reset();
}

QCoro::Task<void> RorediStartup::start() {
    const QString dataDirectory = CredentialStore::defaultDataDirectory();
    _lock = co_await StoreLock::acquire(dataDirectory, lockWait);
    _store = co_await CredentialStore::open();
    appLog().debug(QStringLiteral("Settings are kept in the ") + _store->secureStore().describe());
    _manager = std::make_unique<RorediManager>(*_store);
    RorediManager* manager = _manager.get();
    // The provider captures a raw manager pointer, so it depends on _manager staying alive for as
    // long as the server can call it.
    manager->mjpegServer().setStatusProvider(
        [manager] { return LanStatusReport::build(*manager, manager->mjpegServer()); });
    co_await _manager->initialize();
    _adminBackend = std::make_unique<ManagerAdminBackend>(*_manager);
    AdminBackend* backend = _adminBackend.get();
    _control = std::make_unique<ControlServer>(
        [backend](Json request) { return AdminRequests::handle(*backend, std::move(request)); });
    // A listen failure is only logged, so start still completes and the bridge runs without
    // command-line administration; _control stays set, so stop() still closes it.
    try {
        _control->listen(ControlSocket::path(dataDirectory));
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("Command-line administration unavailable: ") + errorText(e));
    }
}

QCoro::Task<void> RorediStartup::stop() {
    if (_control)
        _control->close();
    if (_manager)
        co_await _manager->stopAll();
}

QString RorediStartup::summary() const {
    // Until start has created the manager, including when it threw before that point, the summary
    // is empty.
    if (!_manager)
        return QString();
    const auto printers = _manager->printers();
    const QString camera =
        _manager->mjpegServer().isListening()
            ? QStringLiteral("LAN cameras on port %1").arg(_manager->mjpegServer().boundPort())
            : QStringLiteral("LAN cameras unavailable");
    return QStringLiteral("Bridging %1 printer(s); Ostrel account %2; %3")
        .arg(printers.size())
        .arg(_manager->hasCloudCredentials() ? QStringLiteral("set") : QStringLiteral("not set"))
        .arg(camera);
}
