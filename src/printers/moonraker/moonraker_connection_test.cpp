/*
 * Turns one probe of a host into either a failure text for the user or the printer's identity, so
 * exactly one of the two fields is set on return. The probe's outcome is checked in a fixed order:
 * nothing answered, a key the user typed was refused, a request without a key was refused, the
 * printer answered without an identity, and otherwise success.
 */
#include "printers/moonraker/moonraker_connection_test.h"

#include "printers/moonraker/moonraker_http.h"
#include "printers/moonraker/moonraker_probe.h"

QCoro::Task<MoonrakerConnectionResult> MoonrakerConnectionTest::identify(QString apiKey, QString host) {
    // The probe gets the raw key and gives up after probeTimeout; an empty result means no printer
    // answered in that time.
    const auto result = co_await MoonrakerProbe::probe(host, apiKey, probeTimeout);
    MoonrakerConnectionResult out;
    if (!result) {
        out.failure =
            QStringLiteral("No Klipper printer answered at %1 on port %2. Check the printer is on and on "
                           "the same network as this computer.")
                .arg(host)
                .arg(MoonrakerHttp::port);
    } else if (result->unauthorized && !apiKey.trimmed().isEmpty()) {
        // A key made only of whitespace counts as no key, so that case falls through to the next
        // branch and the user is asked to enter a key rather than told theirs was wrong.
        out.failure =
            QStringLiteral("The printer rejected that API key. Copy it again from the printer's web page "
                           "(http://%1) settings.")
                .arg(host);
    } else if (result->unauthorized) {
        out.failure =
            QStringLiteral("This printer only answers apps that have its API key. Open the printer's web "
                           "page (http://%1), copy the Moonraker API key from its settings, and enter it "
                           "here.")
                .arg(host);
    } else if (!result->identity) {
        out.failure =
            QStringLiteral("The printer at %1 answered but did not report a board serial or network "
                           "address, so it cannot be registered.")
                .arg(host);
    } else {
        out.identity = result->identity;
    }
    co_return out;
}
