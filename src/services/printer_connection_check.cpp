/*
 * Re-checks a stored printer by handing it to its family's connection test and turning the outcome
 * into a failure sentence for the user, or none. Moonraker printers (Qidi, Snapmaker, and Elegoo
 * set to Moonraker) must also report the stored LAN serial, so a different machine at the same
 * address is refused. Any std::exception thrown by a test becomes its error text instead of
 * propagating.
 */
#include "services/printer_connection_check.h"

#include "core/roredi_error.h"
#include "printers/bambu/bambu_connection_test.h"
#include "printers/elegoo/elegoo_cc2_connection_test.h"
#include "printers/elegoo/elegoo_connection_test.h"
#include "printers/moonraker/moonraker_connection_test.h"
#include "printers/prusa/prusa_connection_test.h"

namespace {

QCoro::Task<std::optional<QString>> moonrakerReason(PrinterConfig printer) {
    const MoonrakerConnectionResult result =
        co_await MoonrakerConnectionTest::identify(printer.accessCredential, printer.ipAddress);
    if (result.failure)
        co_return result.failure;
    // A missing identity counts as a mismatch, the same as a serial that differs.
    if (!result.identity || result.identity->serial != printer.lanSerial)
        co_return QStringLiteral("The printer at %1 is a different printer.").arg(printer.ipAddress);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> prusaReason(PrinterConfig printer) {
    const std::optional<PrusaAuthMode> mode = co_await PrusaConnectionTest::verify(
        printer.ipAddress, printer.accessCredential, printer.prusaUsername.value_or(QStringLiteral("maker")));
    if (mode)
        co_return std::nullopt;
    co_return QStringLiteral(
        "Could not connect to the Prusa printer. Verify IP, password/API key, and username (default: maker), "
        "and confirm PrusaLink is enabled under Connect \u2192 Settings.");
}

} // namespace

QCoro::Task<std::optional<QString>> PrinterConnectionCheck::failureReason(PrinterConfig printer) {
    try {
        switch (printer.type) {
        case PrinterType::bambu:
            co_return co_await BambuConnectionTest::verifyFailureReason(
                printer.accessCredential, printer.ipAddress, printer.lanSerial, false);
        case PrinterType::prusa:
            co_return co_await prusaReason(printer);
        case PrinterType::qidi:
        case PrinterType::snapmaker:
            co_return co_await moonrakerReason(printer);
        case PrinterType::elegoo:
            if (printer.elegooProtocol == ElegooProtocol::moonraker)
                co_return co_await moonrakerReason(printer);
            if (printer.elegooProtocol == ElegooProtocol::cc2)
                co_return co_await ElegooCc2ConnectionTest::verifyFailureReason(
                    printer.accessCredential, printer.ipAddress, printer.lanSerial);
            // Any Elegoo protocol other than moonraker and cc2 falls through to the plain Elegoo
            // test, which takes only the address.
            co_return co_await ElegooConnectionTest::verifyFailureReason(printer.ipAddress);
        }
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
    // Reached only for a type value outside the cases above, since every case returns.
    co_return QStringLiteral("Unknown printer family.");
}
