/*
 * Implements the PrinterOnboarding bridge by forwarding each query and operation to RorediManager.
 * The state accessors return the manager's values directly, and the manager's changed signal is
 * relayed as the bridge's changed. The coroutine operations bind the manager reference to a local
 * before awaiting. They also convert the bridge's argument types to the manager's: an absent
 * optional secret becomes an empty QString, and AddPrinterRequest is copied field by field into a
 * NewPrinterRequest. Exceptions thrown by the manager pass through co_await to the caller
 * unchanged.
 */
#include "ui/pages/manager_onboarding.h"

#include "services/roredi_manager.h"

ManagerOnboarding::ManagerOnboarding(RorediManager& manager, QObject* parent)
    : PrinterOnboarding(parent), _manager(manager) {
    // Signal-to-signal connection: anything listening to the bridge, such as the panels' refresh,
    // hears every manager change.
    connect(&_manager, &RorediManager::changed, this, &PrinterOnboarding::changed);
}

QList<PrinterConfig> ManagerOnboarding::printers() const {
    return _manager.printers();
}

QList<DiscoveredDevice> ManagerOnboarding::discovered() const {
    return _manager.discovered();
}

bool ManagerOnboarding::discovering() const {
    return _manager.discovering();
}

double ManagerOnboarding::discoveryProgress() const {
    return _manager.discoveryProgress();
}

QString ManagerOnboarding::discoveryStatus() const {
    return _manager.discoveryStatus();
}

// Each operation passes its arguments on as values of a named coroutine, so nothing it awaits
// refers to a temporary.
QCoro::Task<int> ManagerOnboarding::discoverPrinters(std::optional<PrinterType> brand,
                                                     std::optional<QString> prusaSecret,
                                                     QString prusaUsername) {
    DiscoveryRequest request;
    request.brand = brand;
    // An absent secret and an empty secret both reach the manager as the same empty string.
    request.prusaSecret = prusaSecret.value_or(QString());
    request.prusaUsername = prusaUsername;
    RorediManager& manager = _manager;
    co_return co_await manager.discoverPrinters(request);
}

void ManagerOnboarding::cancelDiscovery() {
    _manager.cancelDiscovery();
}

QCoro::Task<QList<DiscoveredDevice>> ManagerOnboarding::discoverAtIp(QString ip,
                                                                     std::optional<PrinterType> brand,
                                                                     std::optional<QString> prusaSecret,
                                                                     QString prusaUsername) {
    RorediManager& manager = _manager;
    // Same conversion as in discoverPrinters: a missing secret becomes an empty QString.
    const QString secret = prusaSecret.value_or(QString());
    co_return co_await manager.discoverAtIp(ip, brand, secret, prusaUsername);
}

QCoro::Task<std::optional<DiscoveredDevice>>
ManagerOnboarding::enrichDiscoveredDevice(QString secret, QString deviceKey, QString prusaUsername) {
    RorediManager& manager = _manager;
    co_return co_await manager.enrichDiscoveredDevice(secret, deviceKey, prusaUsername);
}

QCoro::Task<std::optional<SavedLanCredential>> ManagerOnboarding::savedLanCredentialFor(QString ipAddress,
                                                                                        QString lanSerial) {
    RorediManager& manager = _manager;
    co_return co_await manager.savedLanCredentialFor(ipAddress, lanSerial);
}

QCoro::Task<void> ManagerOnboarding::addPrinter(AddPrinterRequest request) {
    // Each field is copied by hand. A field added to both request types must also be added here,
    // or it is dropped without notice.
    NewPrinterRequest r;
    r.device = request.device;
    r.serial = request.serial;
    r.accessCode = request.accessCode;
    r.bambuMake = request.bambuMake;
    r.moonrakerMake = request.moonrakerMake;
    r.prusaModel = request.prusaModel;
    r.prusaUsername = request.prusaUsername;
    RorediManager& manager = _manager;
    co_await manager.addPrinter(r);
}

QCoro::Task<void> ManagerOnboarding::updateAccessCode(QString id, QString code) {
    RorediManager& manager = _manager;
    co_await manager.updateAccessCode(id, code);
}

QCoro::Task<void> ManagerOnboarding::setPrinterAddress(QString id, QString address) {
    RorediManager& manager = _manager;
    co_await manager.setPrinterAddress(id, address);
}

QCoro::Task<bool> ManagerOnboarding::searchForPrinter(QString id) {
    RorediManager& manager = _manager;
    // The found flag is returned as the manager gives it; FindPrinterDialog treats false as "still
    // not found".
    co_return co_await manager.searchForPrinter(id);
}

QCoro::Task<DiscoverySummary> ManagerOnboarding::discoverAndReconnect() {
    RorediManager& manager = _manager;
    // Exceptions, including the discovery cancellation that DiscoverPrintersPanel catches on its
    // own, reach the caller through this co_await.
    co_return co_await manager.discoverAndReconnect();
}
