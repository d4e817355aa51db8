// RorediManager: adding a printer, changing its access code or its address. Each proves first
// that the printer answers with what the user entered, and refuses with a sentence for the user.
#include "services/roredi_manager.h"

#include <QPointer>
#include <QUuid>

#include "core/app_logger.h"
#include "core/bambu_lan_serial.h"
#include "core/bambu_ostrel_make.h"
#include "core/elegoo_ostrel_make.h"
#include "core/printer_mac.h"
#include "core/prusa_ostrel_make.h"
#include "core/roredi_error.h"
#include "services/discovery_finders.h"
#include "services/printer_checks.h"

namespace {

// Adds printers and changes their access codes or addresses, proving each change against the
// printer before the list changes. addPrinter checks by family, then builds the record, saves it,
// remembers the credential and starts the session. updateAccessCode retires the running session,
// proves the new code, and on failure restarts the session with the old code before raising the
// error. setPrinterAddress identifies what answers at the new address and hands a match to
// _moveTo. Every refusal is a RorediError carrying a sentence for the user. For Bambu,
// _ownerOfAccessCode replaces the failure with a hint when the code belongs to another saved
// printer.
bool isMoonrakerDriven(PrinterType type, std::optional<ElegooProtocol> protocol) {
    return type == PrinterType::qidi || type == PrinterType::snapmaker ||
           (type == PrinterType::elegoo && protocol == ElegooProtocol::moonraker);
}

// Trimmed and case-insensitive, so " ab12 " and "AB12" count as the same serial.
bool sameSerial(const QString& a, const QString& b) {
    return a.trimmed().compare(b.trimmed(), Qt::CaseInsensitive) == 0;
}

// A missing value and a whitespace-only one both give the empty string.
QString blankToEmpty(const std::optional<QString>& text) {
    return text.value_or(QString()).trimmed();
}

// For Prusa and Bambu, the user's pick wins. Otherwise Prusa maps the discovered model, and Bambu
// maps it only when it is non-blank, else has none. Klipper-driven printers take the picked make,
// which addPrinter requires to be non-blank. Other Elegoo printers map by protocol, and the rest
// keep the discovered model.
std::optional<QString> modelFor(const NewPrinterRequest& request) {
    const DiscoveredDevice& device = request.device;
    switch (device.type) {
    case PrinterType::prusa: {
        const QString picked = blankToEmpty(request.prusaModel);
        if (!picked.isEmpty())
            return picked;
        return PrusaOstrelMake::toOstrelName(device.model);
    }
    case PrinterType::bambu: {
        const QString picked = blankToEmpty(request.bambuMake);
        if (!picked.isEmpty())
            return picked;
        if (!blankToEmpty(device.model).isEmpty())
            return BambuOstrelMake::toOstrelName(device.model);
        return std::nullopt;
    }
    default:
        break;
    }
    // QIDI, Snapmaker and Elegoo over Moonraker reach this point through the default branch.
    // Testing for them first keeps a Moonraker Elegoo away from the Elegoo mapping below.
    if (isMoonrakerDriven(device.type, device.elegooProtocol))
        return blankToEmpty(request.moonrakerMake);
    if (device.type == PrinterType::elegoo)
        return ElegooOstrelMake::toOstrelName(device.model, device.elegooProtocol);
    return device.model;
}

} // namespace

std::optional<QString> RorediManager::_ownerOfAccessCode(const QString& code,
                                                         const QString& lanSerial) const {
    // An empty or whitespace-only code never names an owner.
    const QString trimmed = code.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    for (const auto& p : _printers) {
        // Only Bambu records whose serial differs from the one being added or changed are
        // compared, and only on the trimmed code. The first match wins.
        if (p->type != PrinterType::bambu || sameSerial(p->lanSerial, lanSerial) ||
            p->accessCredential.trimmed() != trimmed)
            continue;
        // The owner is named by cloud serial, else by name, else by LAN serial.
        QString who = p->cloudSerial.value_or(QString());
        if (who.isEmpty())
            who = p->name.value_or(QString());
        if (who.isEmpty())
            who = p->lanSerial;
        return QStringLiteral("That is the access code already saved for the printer at ") + p->ipAddress +
               QStringLiteral(" (") + who +
               QStringLiteral(
                   "). Each Bambu printer has its own code \u2014 read it on the printer at the IP you "
                   "are adding (Settings \u2192 Network / WLAN).");
    }
    return std::nullopt;
}

QCoro::Task<void> RorediManager::addPrinter(NewPrinterRequest request) {
    QPointer<RorediManager> self(this);
    std::shared_ptr<PrinterChecks> checks = _checksPtr();
    const DiscoveredDevice device = request.device;
    const QString code = request.accessCode;
    // The serial the user typed wins over the discovered one.
    QString lanSerial = request.serial.trimmed();
    if (lanSerial.isEmpty())
        lanSerial = device.serial.trimmed();
    std::optional<PrusaAuthMode> prusaMode;
    QString prusaUser = request.prusaUsername.trimmed();
    if (prusaUser.isEmpty())
        prusaUser = QStringLiteral("maker");

    if (isMoonrakerDriven(device.type, device.elegooProtocol)) {
        if (blankToEmpty(request.moonrakerMake).isEmpty())
            throw RorediError(QStringLiteral("Pick the printer model first."));
        const MoonrakerConnectionResult result = co_await checks->moonraker(code, device.ip);
        if (result.failure)
            throw RorediError(*result.failure);
        // The serial the printer reports replaces the entered one, so the duplicate check below
        // compares what the printer says.
        if (result.identity)
            lanSerial = result.identity->serial;
        if (!self)
            co_return;
        for (const auto& p : _printers)
            if (p->type == device.type && sameSerial(p->lanSerial, lanSerial))
                throw RorediError(QStringLiteral("This printer is already added (") + p->label() +
                                  QStringLiteral(")."));
    } else if (device.type == PrinterType::elegoo) {
        // A serial with the "elegoo-" prefix, like an empty one, is refused because the printer's
        // MainboardID was never read.
        if (lanSerial.isEmpty() || lanSerial.startsWith(QStringLiteral("elegoo-")))
            throw RorediError(
                QStringLiteral("Could not read the printer's MainboardID. Re-run discovery, or check the "
                               "printer is reachable at ") +
                device.ip + QLatin1Char('.'));
        std::optional<QString> failure;
        // Only CC2 needs an access code; the SDCP check takes the address alone.
        if (device.elegooProtocol == ElegooProtocol::cc2) {
            if (code.trimmed().isEmpty())
                throw RorediError(
                    QStringLiteral("Enter the access code shown on the printer's LAN Only Mode screen."));
            failure = co_await checks->elegooCc2(code.trimmed(), device.ip, lanSerial);
        } else {
            failure = co_await checks->elegooSdcp(device.ip);
        }
        if (failure)
            throw RorediError(*failure);
    } else if (device.type == PrinterType::bambu) {
        // An empty serial, or one with the "unknown-" prefix, means the user has not entered a
        // real serial yet.
        if (lanSerial.isEmpty() || lanSerial.startsWith(QStringLiteral("unknown-")))
            throw RorediError(QStringLiteral(
                "Enter the Bambu serial number from Settings \u2192 WLAN \u2192 LAN on the printer."));
        if (!looksLikeBambuLanSerial(lanSerial))
            throw RorediError(
                QStringLiteral("\u201c") + lanSerial +
                QStringLiteral("\u201d is not a Bambu LAN serial. Use Settings \u2192 WLAN \u2192 LAN on "
                               "the printer \u2014 not the Ostrel Cloud id (BMBU\u2026)."));
        const std::optional<QString> failure = co_await checks->bambu(code, device.ip, lanSerial, true);
        if (!self)
            co_return;
        // A failed Bambu check whose code matches another saved Bambu printer reports that printer
        // instead of the connection failure.
        if (failure) {
            const auto owner = _ownerOfAccessCode(code, lanSerial);
            throw RorediError(owner ? *owner : *failure);
        }
    } else if (device.type == PrinterType::prusa) {
        if (lanSerial.isEmpty() || lanSerial.startsWith(QStringLiteral("prusa-")))
            throw RorediError(
                QStringLiteral("Could not read the Prusa serial number. Enter the PrusaLink password/API "
                               "key and tap Check IP, or verify PrusaLink is enabled."));
        // Success returns the authentication mode, which is stored on the record; none means the
        // check failed.
        prusaMode = co_await checks->prusa(device.ip, code, prusaUser);
        if (!prusaMode)
            throw RorediError(
                QStringLiteral("Could not connect to the Prusa printer. Verify IP, password/API key, and "
                               "username (default: maker), and confirm PrusaLink is enabled under "
                               "Connect \u2192 Settings."));
    }
    if (!self)
        co_return;

    // The record is built only after every check has passed, so a refusal leaves the list
    // unchanged. Its id is a fresh UUID without braces.
    auto record = std::make_unique<PrinterConfig>();
    record->id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record->type = device.type;
    record->lanSerial = lanSerial;
    record->ipAddress = device.ip;
    if (device.type == PrinterType::elegoo)
        record->elegooProtocol = device.elegooProtocol;
    // The code is stored exactly as entered, untrimmed.
    record->accessCredential = code;
    record->model = modelFor(request);
    if (!device.name.trimmed().isEmpty())
        record->name = device.name.trimmed();
    record->mac = registrationMacFor(device.type, lanSerial);
    record->registered = false;
    if (device.type == PrinterType::prusa) {
        record->prusaUsername = prusaUser;
        record->prusaAuthMode = prusaMode;
    }
    const QString id = record->id;
    // The record and an empty runtime state are in place before the save and before the session
    // starts.
    _printers.push_back(std::move(record));
    _runtime[id] = PrinterRuntimeState::empty();
    co_await _savePrinters();
    if (!self)
        co_return;
    co_await rememberLanCredential(lanSerial, device.ip, code);
    if (!self)
        co_return;
    co_await _startSession(id);
    if (self)
        emit changed();
}

QCoro::Task<void> RorediManager::updateAccessCode(QString id, QString code) {
    QPointer<RorediManager> self(this);
    std::shared_ptr<PrinterChecks> checks = _checksPtr();
    if (!_find(id))
        throw RorediError(QStringLiteral("Printer not found."));
    // Unlike addPrinter, the new code is trimmed before it is checked and stored.
    code = code.trimmed();
    if (code.isEmpty())
        throw RorediError(QStringLiteral("Enter the access code."));
    // The running session is retired first, so the check connects while the session is not also
    // connected with the old code.
    if (auto it = _sessions.find(id); it != _sessions.end()) {
        auto old = std::move(it->second);
        _sessions.erase(it);
        co_await _retireSession(std::move(old));
        if (!self)
            co_return;
    }
    const PrinterConfig* found = _find(id);
    if (!found)
        throw RorediError(QStringLiteral("Printer not found."));
    // A copy is taken because the record can be removed while the checks are suspended; the record
    // is looked up again before it is written.
    const PrinterConfig config = *found;

    std::optional<QString> failure;
    std::optional<PrusaAuthMode> prusaMode = config.prusaAuthMode;
    if (isMoonrakerDriven(config.type, config.elegooProtocol)) {
        const MoonrakerConnectionResult result = co_await checks->moonraker(code, config.ipAddress);
        failure = result.failure;
        // A Moonraker printer that answers with a different serial is refused even though the code
        // worked.
        if (!failure && result.identity && !sameSerial(result.identity->serial, config.lanSerial))
            failure = QStringLiteral("The printer at ") + config.ipAddress +
                      QStringLiteral(" is a different printer.");
    } else if (config.type == PrinterType::elegoo && config.elegooProtocol == ElegooProtocol::cc2) {
        failure = co_await checks->elegooCc2(code, config.ipAddress, config.lanSerial);
    } else if (config.type == PrinterType::elegoo) {
        failure = co_await checks->elegooSdcp(config.ipAddress);
    } else if (config.type == PrinterType::prusa) {
        const QString user = config.prusaUsername.value_or(QString()).trimmed();
        prusaMode =
            co_await checks->prusa(config.ipAddress, code, user.isEmpty() ? QStringLiteral("maker") : user);
        if (!prusaMode)
            failure = QStringLiteral(
                "Could not connect to the Prusa printer. Verify IP, password/API key, and username "
                "(default: maker), and confirm PrusaLink is enabled under Connect \u2192 Settings.");
    } else {
        // Bambu, and any type not matched above, are checked here with false as the last argument,
        // where addPrinter passes true.
        failure = co_await checks->bambu(code, config.ipAddress, config.lanSerial, false);
    }
    if (!self)
        co_return;
    PrinterConfig* record = _find(id);
    if (!record)
        throw RorediError(QStringLiteral("Printer not found."));

    if (failure) {
        // The printer goes on with the code it had.
        co_await _startSession(id);
        std::optional<QString> owner;
        if (self && config.type == PrinterType::bambu)
            owner = _ownerOfAccessCode(code, config.lanSerial);
        throw RorediError(owner ? *owner : *failure);
    }
    // The record changes only after the check passed. A Prusa record also takes the mode that the
    // check reported.
    record->accessCredential = code;
    if (config.type == PrinterType::prusa)
        record->prusaAuthMode = prusaMode;
    co_await _savePrinters();
    if (!self)
        co_return;
    co_await rememberLanCredential(config.lanSerial, config.ipAddress, code);
    if (!self)
        co_return;
    // The log names the printer by its cloud serial when that is non-blank, else by its LAN
    // serial.
    const QString label =
        config.cloudSerial && !config.cloudSerial->isEmpty() ? *config.cloudSerial : config.lanSerial;
    appLog().event(QStringLiteral("Access code updated for ") + label +
                   QStringLiteral(" \u2014 reconnecting"));
    co_await _startSession(id);
    if (self)
        emit changed();
}

QCoro::Task<void> RorediManager::setPrinterAddress(QString id, QString address) {
    QPointer<RorediManager> self(this);
    const PrinterConfig* found = _find(id);
    if (!found)
        throw RorediError(QStringLiteral("Printer not found."));
    const PrinterConfig config = *found;
    // The address must be a canonical IPv4; anything else is refused before the network is
    // touched.
    const auto ip = _ipv4(address.trimmed());
    if (!ip)
        throw RorediError(QStringLiteral("Enter an address like 192.168.1.50."));
    std::optional<DiscoveredDevice> device;
    try {
        device = co_await _identifyAt(config, *ip);
    } catch (const std::exception&) {
        device.reset();
    }
    if (!self)
        co_return;
    if (!device)
        throw RorediError(
            QStringLiteral("Nothing answered at ") + *ip +
            QStringLiteral(
                ". Check the address on the printer's screen, and that the printer is turned on."));
    // addressForLanSerial on this single device finds an address only when the type and serial
    // match the record. A device whose serial is unknown is accepted without that comparison.
    if (device->hasKnownSerial() && !addressForLanSerial({*device}, config.type, config.lanSerial))
        throw RorediError(QStringLiteral("The printer at ") + *ip +
                          QStringLiteral(" is a different printer (serial ") +
                          displaySerial(config.type, device->serial) + QStringLiteral(")."));
    // The move is made by _moveTo, which is given the reason "address set by hand".
    co_await _moveTo(id, *ip, QStringLiteral("address set by hand"));
}
