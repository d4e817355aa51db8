/*
 * Forwards each check to its family's connection test or probe and returns the result unchanged.
 * Only prusaInfo does more: it opens a client for a single info request and disconnects it before
 * returning.
 */
#include "services/real_printer_checks.h"

#include "printers/bambu/bambu_connection_test.h"
#include "printers/bambu/bambu_mqtt_probe.h"
#include "printers/elegoo/elegoo_cc2_connection_test.h"
#include "printers/elegoo/elegoo_connection_test.h"
#include "printers/prusa/prusa_connection_test.h"
#include "printers/prusa/prusa_link_client.h"

// The result is the test's failure reason, or nullopt when the printer passes.
QCoro::Task<std::optional<QString>> RealPrinterChecks::bambu(QString accessCode, QString host, QString serial,
                                                             bool checkDeveloperMode) {
    co_return co_await BambuConnectionTest::verifyFailureReason(accessCode, host, serial, checkDeveloperMode);
}

QCoro::Task<std::optional<DiscoveredDevice>> RealPrinterChecks::bambuIdentify(QString accessCode,
                                                                              QString host) {
    co_return co_await BambuMqttProbe::probe(accessCode, host);
}

QCoro::Task<std::optional<QString>> RealPrinterChecks::elegooSdcp(QString host) {
    co_return co_await ElegooConnectionTest::verifyFailureReason(host);
}

QCoro::Task<std::optional<QString>> RealPrinterChecks::elegooCc2(QString accessCode, QString host,
                                                                 QString serial) {
    co_return co_await ElegooCc2ConnectionTest::verifyFailureReason(accessCode, host, serial);
}

QCoro::Task<MoonrakerConnectionResult> RealPrinterChecks::moonraker(QString apiKey, QString host) {
    co_return co_await MoonrakerConnectionTest::identify(apiKey, host);
}

QCoro::Task<std::optional<PrusaAuthMode>> RealPrinterChecks::prusa(QString host, QString secret,
                                                                   QString username) {
    co_return co_await PrusaConnectionTest::verify(host, secret, username);
}

QCoro::Task<PrusaLinkInfo> RealPrinterChecks::prusaInfo(QString host, PrusaLinkCredentials credentials) {
    // The client lives only for this call, and unique_ptr frees it when the coroutine frame ends.
    auto client = std::make_unique<PrusaLinkClient>(credentials, host);
    PrusaLinkInfo info = co_await client->fetchInfo();
    // If fetchInfo throws, this line is skipped and the exception reaches the caller, but
    // unique_ptr still destroys the client.
    client->disconnect();
    co_return info;
}
