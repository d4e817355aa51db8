#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/printer_config.h"
#include "core/printer_type.h"
#include "printers/discovered_device.h"
#include "printers/moonraker/moonraker_connection_test.h"
#include "printers/prusa/prusa_link_info.h"

// The checks the manager runs before it stores what the user entered (a printer, an access code):
// each family's connection test or identity probe. The real ones (RealPrinterChecks) talk to the
// printer; tests hand in fakes. A failure text is a sentence for the user; none means accepted.
class PrinterChecks {
public:
    virtual ~PrinterChecks() = default;

    virtual QCoro::Task<std::optional<QString>> bambu(QString accessCode, QString host, QString serial,
                                                      bool checkDeveloperMode) = 0;
    // Who the Bambu printer at `host` is, asked over MQTT with the access code; none when unknown.
    virtual QCoro::Task<std::optional<DiscoveredDevice>> bambuIdentify(QString accessCode, QString host) = 0;
    virtual QCoro::Task<std::optional<QString>> elegooSdcp(QString host) = 0;
    virtual QCoro::Task<std::optional<QString>> elegooCc2(QString accessCode, QString host,
                                                          QString serial) = 0;
    virtual QCoro::Task<MoonrakerConnectionResult> moonraker(QString apiKey, QString host) = 0;
    // The authentication mode PrusaLink accepted, or none.
    virtual QCoro::Task<std::optional<PrusaAuthMode>> prusa(QString host, QString secret,
                                                            QString username) = 0;
    // The printer's identity read through PrusaLink; raises when it cannot be read.
    virtual QCoro::Task<PrusaLinkInfo> prusaInfo(QString host, PrusaLinkCredentials credentials) = 0;
};
