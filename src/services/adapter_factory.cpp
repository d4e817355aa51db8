/*
 * Chooses and constructs the printer driver for a configuration, with adapterKindFor naming the
 * driver class that each family and Elegoo protocol maps to.
 */
#include "services/adapter_factory.h"

#include "core/roredi_error.h"
#include "printers/bambu/bambu_printer_adapter.h"
#include "printers/elegoo/elegoo_cc2_printer_adapter.h"
#include "printers/elegoo/elegoo_printer_adapter.h"
#include "printers/moonraker/moonraker_printer_adapter.h"
#include "printers/prusa/prusa_printer_adapter.h"

QString adapterKindFor(const PrinterConfig& config) {
    switch (config.type) {
    // Qidi and Snapmaker share the Moonraker driver.
    case PrinterType::qidi:
    case PrinterType::snapmaker:
        return QStringLiteral("MoonrakerPrinterAdapter");
    case PrinterType::bambu:
        return QStringLiteral("BambuPrinterAdapter");
    case PrinterType::prusa:
        return QStringLiteral("PrusaPrinterAdapter");
    case PrinterType::elegoo:
        // Elegoo's driver depends on its protocol: Moonraker, CC2, or the Elegoo driver for
        // anything else.
        if (config.elegooProtocol == ElegooProtocol::moonraker)
            return QStringLiteral("MoonrakerPrinterAdapter");
        if (config.elegooProtocol == ElegooProtocol::cc2)
            return QStringLiteral("ElegooCc2PrinterAdapter");
        return QStringLiteral("ElegooPrinterAdapter");
    }
    // A type outside the listed families gives an empty name.
    return QString();
}

std::unique_ptr<PrinterAdapter> createAdapter(const PrinterConfig& config,
                                              PrinterAdapterCallbacks callbacks) {
    // Prusa and Bambu are built directly, before any name lookup.
    if (config.type == PrinterType::prusa)
        return std::make_unique<PrusaPrinterAdapter>(config, std::move(callbacks));
    if (config.type == PrinterType::bambu)
        return std::make_unique<BambuPrinterAdapter>(config, std::move(callbacks));
    // Covers Qidi, Snapmaker and Elegoo on the Moonraker protocol.
    if (adapterKindFor(config) == QLatin1String("MoonrakerPrinterAdapter")) {
        // This driver reports no model and no authentication mode.
        callbacks.onModelDetected = nullptr;
        // Clearing these means the callbacks for model and mode are never invoked for this driver.
        callbacks.onAuthModeResolved = nullptr;
        return std::make_unique<MoonrakerPrinterAdapter>(config, std::move(callbacks));
    }
    if (config.type == PrinterType::elegoo && config.elegooProtocol == ElegooProtocol::cc2)
        return std::make_unique<ElegooCc2PrinterAdapter>(config, std::move(callbacks));
    // Any Elegoo protocol other than Moonraker and CC2 uses the Elegoo driver.
    if (config.type == PrinterType::elegoo && config.elegooProtocol != ElegooProtocol::moonraker)
        return std::make_unique<ElegooPrinterAdapter>(config, std::move(callbacks));
    // Only a family this build does not know gets here.
    const QString kind = adapterKindFor(config);
    // The message names the family and the driver kind, which is empty for an unknown type.
    throw RorediError(QStringLiteral("%1 printers are not supported by this build yet (no %2)")
                          .arg(printerTypeDisplayName(config.type), kind));
}
