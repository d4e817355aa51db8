/*
 * Declares the PrinterChecks implementation that runs the real family connection tests. Each
 * override forwards to one test or probe in real_printer_checks.cpp.
 */
#pragma once

#include "services/printer_checks.h"

// The families' own connection tests and identity probes.
class RealPrinterChecks : public PrinterChecks {
public:
    // nullopt means the printer passed; a string is the failure reason to show the user.
    QCoro::Task<std::optional<QString>> bambu(QString accessCode, QString host, QString serial,
                                              bool checkDeveloperMode) override;
    QCoro::Task<std::optional<DiscoveredDevice>> bambuIdentify(QString accessCode, QString host) override;
    QCoro::Task<std::optional<QString>> elegooSdcp(QString host) override;
    QCoro::Task<std::optional<QString>> elegooCc2(QString accessCode, QString host, QString serial) override;
    QCoro::Task<MoonrakerConnectionResult> moonraker(QString apiKey, QString host) override;
    QCoro::Task<std::optional<PrusaAuthMode>> prusa(QString host, QString secret, QString username) override;
    QCoro::Task<PrusaLinkInfo> prusaInfo(QString host, PrusaLinkCredentials credentials) override;
};
