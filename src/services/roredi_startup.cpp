#include "services/roredi_startup.h"

#include "core/app_logger.h"
#include "ostrel/lan_mjpeg_server.h"
#include "services/lan_status_report.h"
#include "services/roredi_manager.h"

RorediStartup::RorediStartup() = default;
RorediStartup::~RorediStartup() = default;

QCoro::Task<void> RorediStartup::start() {
    _store = co_await CredentialStore::open();
    appLog().debug(QStringLiteral("Settings are kept in the ") + _store->secureStore().describe());
    _manager = std::make_unique<RorediManager>(*_store);
    RorediManager* manager = _manager.get();
    manager->mjpegServer().setStatusProvider(
        [manager] { return LanStatusReport::build(*manager, manager->mjpegServer()); });
    co_await _manager->initialize();
}

QCoro::Task<void> RorediStartup::stop() {
    if (_manager)
        co_await _manager->stopAll();
}

QString RorediStartup::summary() const {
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
