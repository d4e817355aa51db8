#pragma once

#include <QString>

#include <functional>
#include <optional>

#include "core/printer_type.h"
#include "printers/printer_runtime_state.h"

// What a driver reports to its session. All are called on the event loop, any number of times,
// between connect() and the end of disconnect(). Any of them may be empty. They run inside the
// driver's own report handling: a callback may read the adapter and start work with spawn(), but
// posts anything that disconnects or replaces the adapter to the event loop.
struct PrinterAdapterCallbacks {
    // A new runtime state: on every printer report and whenever the adapter's own view changes
    // (connection, camera, access code).
    std::function<void(const PrinterRuntimeState& state)> onSnapshot;
    // The printer's firmware version became known or changed.
    std::function<void(const QString& version)> onFirmwareDetected;
    // The printer reported its model (the driver's model name or Ostrel make name).
    std::function<void(const QString& model)> onModelDetected;
    // Prusa only: the PrusaLink authentication mode was settled and the printer record changed;
    // the record must be saved.
    std::function<void(PrusaAuthMode mode)> onAuthModeResolved;
    // A reader: the printer record's cloud serial as it is now, for log labels. The driver keeps
    // a copy of the record made before the printer was registered, so its own copy may lag.
    std::function<std::optional<QString>()> cloudSerial;
};
