#include "services/roredi_startup.h"

#include "core/app_logger.h"

RorediStartup::RorediStartup() = default;
RorediStartup::~RorediStartup() = default;

QCoro::Task<void> RorediStartup::start() {
    _store = co_await CredentialStore::open();
    appLog().debug(QStringLiteral("Settings are kept in the ") + _store->secureStore().describe());
    const Credentials credentials = co_await _store->loadCredentials();
    const auto printers = co_await _store->loadPrinters();
    _summary = QStringLiteral("Loaded %1 printer(s); Ostrel account %2")
                   .arg(printers.size())
                   .arg(credentials.isValid() ? QStringLiteral("set") : QStringLiteral("not set"));
}

QCoro::Task<void> RorediStartup::stop() {
    co_return;
}
