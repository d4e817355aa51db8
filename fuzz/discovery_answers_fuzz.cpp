// Answers to discovery probes, from anyone on the LAN: Bambu SSDP text, Elegoo SDCP and Carbon 2
// JSON. Every reader must reject what it cannot use without tripping over it.
#include <QByteArray>
#include <QString>

#include "core/app_logger.h"
#include "discovery/bambu_ssdp_discovery.h"
#include "discovery/elegoo_cc2_discovery.h"
#include "discovery/elegoo_sdcp_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Dropped input is logged; writing every line to the console would be most of the run.
    static const bool quiet = (appLog().setConsoleEnabled(false), true);
    (void)quiet;
    const QByteArray packet(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString sender = QStringLiteral("127.0.0.9");
    for (const auto& device : {BambuSsdpDiscovery::parseResponse(QString::fromUtf8(packet), sender),
                               ElegooSdcpDiscovery::parseResponse(packet, sender),
                               ElegooCc2Discovery::parseResponse(packet, sender)}) {
        if (device)
            (void)device->toJson();
    }
    return 0;
}
