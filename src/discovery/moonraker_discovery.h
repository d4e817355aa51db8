#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/printer_type.h"
#include "discovery/discovery_cancellation.h"
#include "discovery/moonraker_host.h"
#include "discovery/network_utils.h"
#include "discovery/subnet_scanner.h"
#include "printers/discovered_device.h"

// Finds Klipper printers (QIDI, Snapmaker, Elegoo Neptune 4) behind Moonraker: a scan of each
// local subnet for TCP 7125, then the Moonraker probe of every host that answered. Moonraker
// announces no make, so the caller says which make it is looking for.
class MoonrakerDiscovery {
public:
    // Every subnet in order (a failure other than cancellation is logged and the next subnet
    // follows); the hosts of all subnets together. `subnets` are the machine's /24 blocks unless
    // given (tests hand in loopback blocks).
    static QCoro::Task<QList<MoonrakerHost>>
    scanLocalSubnets(QSet<QString> skipHosts, DiscoveryToken cancellation = {}, ScanProgress onProgress = {},
                     QStringList subnets = NetworkUtils::localSubnets());
    // The Moonraker probe of one address (3 s) with the API key; nothing when Moonraker does not
    // answer there.
    static QCoro::Task<std::optional<DiscoveredDevice>> discoverAt(QString address, PrinterType type,
                                                                   QString apiKey = {});
    // The finding of a make at a host: the identity's serial, else "<make>-<address>"; the
    // identity's host name as name; protocol `moonraker` for Elegoo.
    static DiscoveredDevice toDevice(const MoonrakerHost& host, PrinterType type);
};
