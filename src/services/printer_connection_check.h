#pragma once

#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "core/printer_config.h"

// Checks that a stored printer answers at its address with its stored secret, with its family's
// connection test (the one run when a printer is added): nothing when it does, else the reason
// for the user. Never raises.
class PrinterConnectionCheck {
public:
    static QCoro::Task<std::optional<QString>> failureReason(PrinterConfig printer);
};
