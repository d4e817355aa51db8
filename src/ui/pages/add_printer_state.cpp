/*
 * Derives the add-printer wizard's rules from the plain AddPrinterState data: which findings may
 * still be added, which one is selected, which steps the chosen brand needs, and whether the user
 * may advance or register. Selection goes through selected(), which prefers a pinned device and
 * otherwise looks the key up in availableDevices(), so many predicates re-filter the discovered
 * list on every call. chooseBrand clears the per-brand entries only when the brand changes, and
 * the Bambu make helpers fill bambuMakes from a finding's reported model without overwriting an
 * existing choice.
 */
#include "ui/pages/add_printer_state.h"

#include "core/bambu_lan_serial.h"
#include "core/bambu_ostrel_make.h"

namespace {

// Qidi and Snapmaker findings always count as Klipper; Elegoo ones only when they speak Moonraker,
// so a CC2 or SDCP Elegoo takes the Elegoo paths instead.
bool isKlipperDevice(const DiscoveredDevice& d) {
    return d.type == PrinterType::qidi || d.type == PrinterType::snapmaker ||
           (d.type == PrinterType::elegoo && d.elegooProtocol == ElegooProtocol::moonraker);
}

} // namespace

// A missing or blank model gives none rather than a lookup, which lets seedBambuMake try again
// once the finding reports a model.
std::optional<QString> detectedBambuMake(const DiscoveredDevice& device) {
    const QString model = device.model.value_or(QString()).trimmed();
    if (model.isEmpty())
        return std::nullopt;
    return BambuOstrelMake::toOstrelName(model);
}

QString addPrinterListTitle(const DiscoveredDevice& device) {
    if (device.type != PrinterType::bambu)
        return discoveredListTitle(device);
    return detectedBambuMake(device).value_or(QStringLiteral("Bambu Lab printer"));
}

// With no brand chosen, every finding passes the brand filter. A finding is hidden if any saved
// printer has its IP, or if its serial is known and equals a saved LAN serial; an unknown serial
// is never compared.
QList<DiscoveredDevice> AddPrinterState::availableDevices() const {
    QList<DiscoveredDevice> list;
    for (const DiscoveredDevice& d : discovered) {
        if (brand && d.type != *brand)
            continue;
        bool configured = false;
        for (const PrinterConfig& p : printers) {
            if (p.ipAddress == d.ip || (d.hasKnownSerial() && p.lanSerial == d.serial)) {
                configured = true;
                break;
            }
        }
        if (!configured)
            list.append(d);
    }
    return list;
}

// A pinned device wins even after it leaves the bridge's list. Otherwise the key must match a
// finding that is still available, so one that becomes configured, or belongs to another brand,
// silently stops being selected.
std::optional<DiscoveredDevice> AddPrinterState::selected() const {
    if (pinnedDevice)
        return pinnedDevice;
    if (!selectedKey)
        return std::nullopt;
    for (const DiscoveredDevice& d : availableDevices())
        if (d.deviceKey() == *selectedKey)
            return d;
    return std::nullopt;
}

// Prusa asks for the credential before finding, because its scan button stays disabled until a
// password is typed. Elegoo's order depends on the selection: picking a CC2 turns three steps into
// four. With no brand yet, the default four-step order applies.
QList<AddPrinterStep> AddPrinterState::stepOrder() const {
    using S = AddPrinterStep;
    if (brand == PrinterType::prusa)
        return {S::brand, S::credential, S::find, S::confirm};
    if (brand == PrinterType::qidi || brand == PrinterType::snapmaker)
        return {S::brand, S::find, S::confirm};
    if (brand == PrinterType::elegoo && !isElegooCc2())
        return {S::brand, S::find, S::confirm};
    return {S::brand, S::find, S::credential, S::confirm};
}

AddPrinterStep AddPrinterState::step() const {
    const QList<AddPrinterStep> order = stepOrder();
    // The order can shrink under a fixed stepIndex (an Elegoo selection changing away from a CC2
    // drops from four steps to three), so the index is clamped: stepIndex 3 then reads index 2,
    // the confirm step. The order is never empty, so the clamp's upper bound is at least 0.
    return order.value(std::clamp<int>(stepIndex, 0, int(order.size()) - 1));
}

// The brand settles Qidi and Snapmaker at once; for any other brand only a selected Klipper
// finding makes this true.
bool AddPrinterState::isMoonraker() const {
    if (brand == PrinterType::qidi || brand == PrinterType::snapmaker)
        return true;
    const std::optional<DiscoveredDevice> d = selected();
    return d && isKlipperDevice(*d);
}

bool AddPrinterState::isElegooCc2() const {
    if (brand != PrinterType::elegoo)
        return false;
    const std::optional<DiscoveredDevice> d = selected();
    return d && d->elegooProtocol == ElegooProtocol::cc2;
}

// Only Elegoo requires a selection to register; every other brand, and no brand, passes.
bool AddPrinterState::registrationSupported() const {
    return !(brand == PrinterType::elegoo && !selected());
}

// A typed serial, after trimming, overrides the one the finding reported; with neither, the result
// is empty.
QString AddPrinterState::effectiveSerial() const {
    const QString typed = serial.trimmed();
    if (!typed.isEmpty())
        return typed;
    const std::optional<DiscoveredDevice> d = selected();
    return d ? d->serial : QString();
}

// Moonraker printers need no serial here, only a selection. Otherwise the make comes from the
// brand, or else the selected finding's type; with neither, value_or picks qidi, which falls to
// the default case and returns false. Prusa and Elegoo reject empty serials and ones with their
// own name prefix.
bool AddPrinterState::hasValidSerial() const {
    if (isMoonraker())
        return selected().has_value();
    const QString s = effectiveSerial();
    const std::optional<DiscoveredDevice> d = selected();
    const std::optional<PrinterType> make = brand ? brand : (d ? std::optional(d->type) : std::nullopt);
    switch (make.value_or(PrinterType::qidi)) {
    case PrinterType::prusa:
        return !s.isEmpty() && !s.startsWith(QLatin1String("prusa-"));
    case PrinterType::bambu:
        return looksLikeBambuLanSerial(s);
    case PrinterType::elegoo:
        return !s.isEmpty() && !s.startsWith(QLatin1String("elegoo-"));
    default:
        return false;
    }
}

// Bambu, Prusa, CC2 Elegoo and no brand all need a credential; Moonraker printers and other Elegoo
// ones do not.
bool AddPrinterState::needsCredential() const {
    if (isMoonraker())
        return false;
    return !(brand == PrinterType::elegoo && !isElegooCc2());
}

// Checks run from selection through credential and serial to the model: a Moonraker printer needs
// a non-blank Klipper model for its key, a Bambu one a chosen make for its key; Prusa and Elegoo
// need nothing further.
bool AddPrinterState::canAdd() const {
    const std::optional<DiscoveredDevice> d = selected();
    if (!d)
        return false;
    if (needsCredential() && credential.trimmed().isEmpty())
        return false;
    if (!hasValidSerial())
        return false;
    if (isMoonraker())
        return !moonrakerMakes.value(d->deviceKey()).trimmed().isEmpty();
    if (brand == PrinterType::bambu)
        return bambuMakes.value(d->deviceKey()).has_value();
    return true;
}

bool AddPrinterState::canAdvance() const {
    switch (step()) {
    case AddPrinterStep::brand:
        return brand.has_value();
    case AddPrinterStep::find:
        return selected().has_value();
    case AddPrinterStep::credential:
        // Prusa reaches this step before anything is selected, so it cannot have a serial yet and
        // needs only the credential.
        return !credential.trimmed().isEmpty() && (brand == PrinterType::prusa || hasValidSerial());
    case AddPrinterStep::confirm:
        return canAdd();
    }
    return false;
}

bool AddPrinterState::formBusy() const {
    return scanning || checking || registering || lookingUp || bridgeDiscovering;
}

bool AddPrinterState::hasWorkToLose() const {
    // searched counts even when the search found nothing. credential and ip are not trimmed here,
    // so a field holding only spaces still counts as work.
    return scanning || registering || searched || bridgeDiscovering || selected().has_value() ||
           !credential.isEmpty() || !ip.isEmpty();
}

// Choosing the same brand again keeps the entries, but still clears the message and the searched
// flag and moves to stepIndex 1, which is find, or credential for Prusa.
void AddPrinterState::chooseBrand(PrinterType chosen) {
    if (brand != chosen) {
        selectedKey.reset();
        pinnedDevice.reset();
        savedCredential.reset();
        bambuMakes.clear();
        moonrakerMakes.clear();
        ip.clear();
        serial.clear();
        credential.clear();
        prusaModel = defaultPrusaModel();
    }
    brand = chosen;
    message.reset();
    searched = false;
    stepIndex = 1;
}

void AddPrinterState::seedBambuMakes() {
    for (const DiscoveredDevice& d : discovered)
        if (d.type == PrinterType::bambu)
            seedBambuMake(d);
}

// Writes only when the key is absent or maps to none, so a make the user picked is never replaced,
// while a key still at none is recomputed on every seed.
void AddPrinterState::seedBambuMake(const DiscoveredDevice& device) {
    if (!bambuMakes.contains(device.deviceKey()) || !bambuMakes.value(device.deviceKey()))
        bambuMakes[device.deviceKey()] = detectedBambuMake(device);
}
