/*
 * Turns the add-printer wizard's state and chosen brand into the strings, colours and model lists
 * the wizard shows. Most functions are switches over PrinterType or ElegooProtocol, each with a
 * trailing return after the switch for a value outside the listed enumerators. stepTitle and
 * credentialKind read an AddPrinterState, so their text follows the current step, brand, selection
 * and protocol. Model lists come from the make tables in the included core headers.
 * messageIsProblem classifies status text by its opening words, so a message built elsewhere is
 * coloured as a problem only if it starts with one of its prefixes.
 */
#include "ui/pages/add_printer_texts.h"

#include "core/bambu_ostrel_make.h"
#include "core/prusa_ostrel_make.h"
#include "core/qidi_ostrel_make.h"

namespace AddPrinterTexts {

// With no brand chosen the title stays generic; otherwise the brand name is substituted, e.g.
// Prusa gives "Add Prusa Printer".
QString dialogTitle(std::optional<PrinterType> brand) {
    if (!brand)
        return QStringLiteral("Add Printer");
    return QStringLiteral("Add %1 Printer").arg(brandName(*brand));
}

// On the credential step Prusa is asked for a PrusaLink password and every other brand, or none,
// for a LAN access code. On the confirm step the title reads "Discovery result" only for Elegoo
// with nothing selected.
QString stepTitle(const AddPrinterState& state) {
    switch (state.step()) {
    case AddPrinterStep::brand:
        return QStringLiteral("Choose a brand");
    case AddPrinterStep::find:
        return QStringLiteral("Find your printer");
    case AddPrinterStep::credential:
        return state.brand == PrinterType::prusa ? QStringLiteral("Enter PrusaLink password")
                                                 : QStringLiteral("Enter LAN access code");
    case AddPrinterStep::confirm:
        return state.brand == PrinterType::elegoo && !state.selected() ? QStringLiteral("Discovery result")
                                                                       : QStringLiteral("Confirm the model");
    }
    // Reached only if step() returns a value outside the four listed steps; the caller then gets
    // an empty title.
    return QString();
}

QString brandName(PrinterType brand) {
    switch (brand) {
    case PrinterType::bambu:
        return QStringLiteral("Bambu Lab");
    case PrinterType::prusa:
        return QStringLiteral("Prusa");
    case PrinterType::elegoo:
        return QStringLiteral("Elegoo");
    case PrinterType::qidi:
        return QStringLiteral("QIDI");
    case PrinterType::snapmaker:
        return QStringLiteral("Snapmaker");
    }
    return QString();
}

QString brandExamples(PrinterType brand) {
    switch (brand) {
    case PrinterType::bambu:
        return QStringLiteral("H2, X2, X1, P1, A1, \u2026");
    case PrinterType::prusa:
        return QStringLiteral("Core One, XL, MK4, Mini+, \u2026");
    case PrinterType::elegoo:
        return QStringLiteral("Centauri Carbon, Neptune 4");
    case PrinterType::qidi:
        return QStringLiteral("Q1 Pro, Q2, Plus 4, Max 4");
    case PrinterType::snapmaker:
        return QStringLiteral("U1");
    }
    return QString();
}

// An empty brand is mapped to bambu only so the switch can be entered; the check inside the bambu
// case tells the two apart. No brand therefore gives 4D A3 FF, the same colour as Elegoo, while
// Bambu itself gives 3D DC 97.
QColor brandColour(std::optional<PrinterType> brand) {
    switch (brand.value_or(PrinterType::bambu)) {
    case PrinterType::bambu:
        return brand ? QColor(0x3D, 0xDC, 0x97) : QColor(0x4D, 0xA3, 0xFF);
    case PrinterType::prusa:
        return QColor(0xFA, 0x6E, 0x3C);
    case PrinterType::elegoo:
        return QColor(0x4D, 0xA3, 0xFF);
    case PrinterType::qidi:
        return QColor(0x03, 0xDA, 0xC6);
    case PrinterType::snapmaker:
        return QColor(0xE8, 0xE8, 0xE8);
    }
    return QColor(0x4D, 0xA3, 0xFF);
}

// Each braced return fills HelpSection in field order: heading, then title, then the numbered
// lines. An indented line, as in the Prusa list, continues the step above it.
HelpSection help(PrinterType brand) {
    switch (brand) {
    case PrinterType::elegoo:
        return {
            QStringLiteral("How to setup an Elegoo printer for Roredi Use"),
            QStringLiteral("Elegoo (Centauri Carbon, CC2, Neptune 4)"),
            {QStringLiteral("1. Put the printer on the same network as this computer"),
             QStringLiteral("2. Centauri Carbon 2: Settings \u2192 Network \u2192 enable LAN Only Mode, and "
                            "note the access code it shows"),
             QStringLiteral("3. Centauri Carbon and Neptune 4: no setup needed \u2014 they always answer on "
                            "the LAN"),
             QStringLiteral("4. Scan Network, or enter the IP from Settings \u2192 Network and tap Check IP"),
             QStringLiteral("5. Guest or AP-isolated Wi-Fi blocks the broadcast \u2014 use Check IP there")}};
    case PrinterType::qidi:
        return {QStringLiteral("How to setup a QIDI printer for Roredi Use"),
                QStringLiteral("QIDI (Q1 Pro, Q2, Plus 4, Max 4, X-3 series)"),
                {QStringLiteral("1. Put the printer on the same network as this computer"),
                 QStringLiteral("2. No setup on the printer is needed"),
                 QStringLiteral("3. Scan Network, or enter the IP from the printer screen (Settings \u2192 "
                                "Network) and tap Check IP"),
                 QStringLiteral("4. Pick the model on the last step \u2014 the printer does not report it")}};
    case PrinterType::snapmaker:
        return {
            QStringLiteral("How to setup a Snapmaker printer for Roredi Use"),
            QStringLiteral("Snapmaker U1"),
            {QStringLiteral("1. Put the printer on the same network as this computer"),
             QStringLiteral("2. No setup on the printer is needed \u2014 Roredi uses its local API, not the "
                            "Snapmaker app connection"),
             QStringLiteral("3. Scan Network, or enter the IP from the printer screen and tap Check IP"),
             QStringLiteral("4. Guest or AP-isolated Wi-Fi blocks the scan \u2014 use Check IP there")}};
    case PrinterType::prusa:
        return {QStringLiteral("How to setup PrusaLink"),
                QStringLiteral("Prusa (Core One, XL, MK4, Mini+, etc.)"),
                {QStringLiteral("1. On the printer screen: Connect \u2192 Settings"),
                 QStringLiteral("2. Enable PrusaLink"),
                 QStringLiteral("3. Copy the Password shown on screen (MK4/XL)"),
                 QStringLiteral("    \u2014 older Mini/MK3 may show an API key instead"),
                 QStringLiteral("4. Username is usually \"maker\" on MK4/XL (change only if needed)"),
                 QStringLiteral("5. Enter the password here, then Check IP or Scan Network")}};
    // Bambu breaks out to share the trailing return, which therefore also serves any value not
    // listed in the switch.
    case PrinterType::bambu:
        break;
    }
    return {QStringLiteral("How to setup a Bambu printer for Roredi Use"),
            QStringLiteral("Bambu Lab (H2, X2, X1, P1, A1, etc.)"),
            {QStringLiteral("1. On the printer: Settings \u2192 WLAN \u2192 enable LAN Mode"),
             QStringLiteral(
                 "2. Settings \u2192 enable Developer Mode (required for LAN API, and to send a print)"),
             QStringLiteral("3. Note the 8-digit LAN access code on the LAN screen"),
             QStringLiteral("4. Note the serial number on the same screen"),
             QStringLiteral("5. Scan Network or Check IP to find it")}};
}

// An empty protocol and any unlisted value both give "unknown protocol".
QString protocolLabel(std::optional<ElegooProtocol> protocol) {
    if (!protocol)
        return QStringLiteral("unknown protocol");
    switch (*protocol) {
    case ElegooProtocol::cc1:
        return QStringLiteral("SDCP (UDP :3000)");
    case ElegooProtocol::cc2:
        return QStringLiteral("Elegoo CC2 (UDP :52700)");
    case ElegooProtocol::moonraker:
        return QStringLiteral("Klipper / Moonraker (TCP :7125)");
    }
    return QStringLiteral("unknown protocol");
}

// The order of checks matters. Moonraker is tested before the brand, so a Moonraker printer gets
// the optional API-key prompt whatever brand is set. QIDI, Snapmaker and no brand fall through to
// the generic prompt that asks for a selection.
CredentialKind credentialKind(const AddPrinterState& state) {
    if (state.isMoonraker())
        return {QStringLiteral("Moonraker API key (only if required)"),
                QStringLiteral(
                    "Leave empty \u2014 most printers don't need one. Only if registering says a key is "
                    "required: copy it from the printer's web page settings.")};
    if (state.brand == PrinterType::prusa)
        return {
            QStringLiteral("PrusaLink password / API key"),
            QStringLiteral("MK4, MK4S, XL, CORE One: copy the Password from Connect \u2192 Settings \u2192 "
                           "PrusaLink. Older Mini/MK3: use the API key if shown instead.")};
    if (state.brand == PrinterType::bambu)
        return {
            QStringLiteral("Bambu LAN Access Code"),
            QStringLiteral("On the printer: Settings \u2192 WLAN \u2192 LAN \u2192 8-digit access code.")};
    if (state.brand == PrinterType::elegoo)
        return {
            QStringLiteral("Centauri Carbon 2 access code"),
            QStringLiteral("Shown on the printer's LAN Only Mode screen. If the printer shows no code, try "
                           "470815.")};
    return {QStringLiteral("LAN credential"),
            QStringLiteral("Select a printer above to see the required credential.")};
}

// Comparing the optional with an enumerator is false when it is empty, so no brand gets "saved
// access code", as every non-Prusa brand does.
QString savedCredentialName(std::optional<PrinterType> brand) {
    return brand == PrinterType::prusa ? QStringLiteral("saved PrusaLink password")
                                       : QStringLiteral("saved access code");
}

// Only QIDI and Snapmaker get their own lists; every other make, Elegoo included, gets the four
// Neptune 4 variants.
QStringList klipperModels(PrinterType make) {
    if (make == PrinterType::qidi)
        return QidiOstrelMake::names();
    if (make == PrinterType::snapmaker)
        return {QStringLiteral("Snapmaker U1")};
    return {QStringLiteral("Elegoo Neptune 4"), QStringLiteral("Elegoo Neptune 4 Pro"),
            QStringLiteral("Elegoo Neptune 4 Plus"), QStringLiteral("Elegoo Neptune 4 Max")};
}

QStringList bambuModels() {
    return BambuOstrelMake::names();
}

QStringList prusaModels() {
    return PrusaOstrelMake::names();
}

// Begins with "No ", so messageIsProblem shows it in the error colour.
QString noPrintersFound() {
    return QStringLiteral(
        "No printers found on your network.\n\n\u2022 Enter the printer IP above and tap Check IP\n\u2022 "
        "Bambu: "
        "Settings \u2192 WLAN \u2192 enable LAN Mode + Developer Mode\n\u2022 Prusa: Connect \u2192 Settings "
        "\u2192 PrusaLink \u2192 Enable \u2192 copy Password\n\u2022 Elegoo Centauri Carbon 2: Settings "
        "\u2192 "
        "Network \u2192 enable LAN Only Mode\n\u2022 Elegoo Neptune 4 / QIDI / Snapmaker U1: just connect it "
        "to "
        "this network");
}

// Every branch begins with "No ", so messageIsProblem flags the result. An empty brand, Bambu, or
// any unlisted brand falls through to the LAN Mode and Developer Mode advice.
QString nothingAtAddress(std::optional<PrinterType> brand, const QString& ip) {
    if (brand == PrinterType::prusa)
        return QStringLiteral(
                   "No printer found at %1.\n\nConfirm PrusaLink is enabled and the password/username "
                   "are correct.")
            .arg(ip);
    if (brand == PrinterType::elegoo)
        return QStringLiteral(
                   "No Elegoo printer answered at %1.\n\nConfirm the printer is on this network and, on "
                   "a Centauri Carbon 2, that LAN Only Mode is enabled (Settings \u2192 Network).")
            .arg(ip);
    // Dereferencing is sound here because the optional equals an enumerator only when it is
    // engaged. The two-argument arg fills %1 with the brand name and %2 with the address in one
    // pass, e.g. QIDI gives "No QIDI printer answered at …".
    if (brand == PrinterType::qidi || brand == PrinterType::snapmaker)
        return QStringLiteral(
                   "No %1 printer answered at %2.\n\nConfirm the printer is on and on this network "
                   "\u2014 the address is on its screen under Settings \u2192 Network.")
            .arg(brandName(*brand), ip);
    return QStringLiteral(
               "No printer found at %1.\n\nConfirm the printer is on this network and has LAN Mode + "
               "Developer Mode enabled (Settings \u2192 WLAN).")
        .arg(ip);
}

// This is a case-sensitive prefix test. For example, "Could not save credentials: …" matches
// "Could not", while a lower-case "no printers" would not. An empty message returns false.
bool messageIsProblem(const QString& message) {
    for (const char* start : {"No ", "Could not", "Scan cancelled", "Scan failed", "Enter the"})
        if (message.startsWith(QLatin1String(start)))
            return true;
    return false;
}

} // namespace AddPrinterTexts
