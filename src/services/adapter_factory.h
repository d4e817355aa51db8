#pragma once

#include <memory>

#include "core/printer_config.h"
#include "printers/printer_adapter.h"

// The driver for a printer record, chosen by its family and, for Elegoo, its protocol. Raises
// when the family's driver is not part of this build; the session shows that as the LAN error.
std::unique_ptr<PrinterAdapter> createAdapter(const PrinterConfig& config, PrinterAdapterCallbacks callbacks);

// The driver's name for a record ("BambuPrinterAdapter", "MoonrakerPrinterAdapter", ...).
QString adapterKindFor(const PrinterConfig& config);
