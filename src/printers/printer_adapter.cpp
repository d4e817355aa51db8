/*
 * Supplies default bodies for the optional driver operations, each of which completes without
 * effect. The report helpers forward to the session's callbacks, skipping any that are unset.
 */
#include "printers/printer_adapter.h"

QCoro::Task<std::optional<QString>> PrinterAdapter::fetchTimelapseFile(QString) {
    // No time-lapse file is available by default.
    co_return std::nullopt;
}

QCoro::Task<void> PrinterAdapter::handleCustomCommand(QString) {
    co_return;
}

QCoro::Task<void> PrinterAdapter::enableTimelapse(bool) {
    co_return;
}

QCoro::Task<void> PrinterAdapter::confirmPrintRemoval() {
    co_return;
}

void PrinterAdapter::reportSnapshot(const PrinterRuntimeState& state) const {
    // Each callback may be empty, so each helper checks it before calling.
    if (_callbacks.onSnapshot)
        _callbacks.onSnapshot(state);
}

void PrinterAdapter::reportFirmware(const QString& version) const {
    if (_callbacks.onFirmwareDetected)
        _callbacks.onFirmwareDetected(version);
}

void PrinterAdapter::reportModel(const QString& model) const {
    if (_callbacks.onModelDetected)
        _callbacks.onModelDetected(model);
}

void PrinterAdapter::reportAuthMode(PrusaAuthMode mode) const {
    if (_callbacks.onAuthModeResolved)
        _callbacks.onAuthModeResolved(mode);
}
