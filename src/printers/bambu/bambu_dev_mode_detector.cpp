/*
 * Keeps a verdict on the printer's Developer Mode (true, false or unknown) together with its
 * reason, fed by onReport() from MQTT reports. Three sources vote through propose(). The first is
 * the "fun" bit field. The second is an HMS entry for failed command verification, which overrides
 * the bit field while present. The third is command responses, including the answer to a probe.
 * shouldProbe(), buildProbe() and checkProbeTimeout() form the probe cycle: a probe goes out for a
 * full report without "fun", and responses are matched on its sequence id. After a second timeout
 * probeSent stays set until recheck(), reset() or the HMS entry clearing.
 */
#include "printers/bambu/bambu_dev_mode_detector.h"

#include "printers/bambu/bambu_printer_snapshot.h"

namespace {

// "fun" as a number: integers as they are, non-empty text as hexadecimal.
std::optional<quint64> readFun(const Json& value) {
    // A negative integer is taken as its 64-bit two's-complement value, e.g. -1 becomes
    // 0xFFFFFFFFFFFFFFFF.
    if (value.is_number_integer())
        return value.get<qint64>() < 0 ? static_cast<quint64>(value.get<qint64>()) : value.get<quint64>();
    // Text is always read as hexadecimal: "2000000" means 0x2000000. Text that is not valid hex
    // gives no value.
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        if (text.isEmpty())
            return std::nullopt;
        bool ok = false;
        const quint64 v = text.toULongLong(&ok, 16);
        if (ok)
            return v;
    }
    return std::nullopt;
}

} // namespace

// Returns every field to its start state, the verdict and HMS flag included, unlike recheck().
void BambuDevModeDetector::reset() {
    developerMode.reset();
    hmsVerifyFailed = false;
    recheckPending = false;
    probeSent = false;
    probeSequenceId.reset();
    probeSentAt.reset();
    probeTimeouts = 0;
    reason.clear();
}

// Keeps the current verdict and HMS flag; only the probe state is cleared, so a new probe may be
// sent with the timeout count back at zero.
void BambuDevModeDetector::recheck() {
    recheckPending = true;
    probeSent = false;
    probeSequenceId.reset();
    probeSentAt.reset();
    probeTimeouts = 0;
}

// Does nothing until a probe is outstanding and probeTimeout has passed since it was sent. The
// first timeout clears probeSent so another probe may go out; the second leaves it set.
void BambuDevModeDetector::checkProbeTimeout(Duration now) {
    if (!probeSequenceId || !probeSentAt || now - *probeSentAt < probeTimeout)
        return;
    probeSequenceId.reset();
    ++probeTimeouts;
    if (probeTimeouts < 2)
        probeSent = false;
}

bool BambuDevModeDetector::propose(std::optional<bool> verdict, const QString& why) {
    // An unchanged verdict returns false and keeps the earlier reason, so callers hear only of
    // real changes.
    if (verdict == developerMode)
        return false;
    developerMode = verdict;
    reason = why;
    return true;
}

bool BambuDevModeDetector::onReport(const Json& report) {
    if (!report.is_object())
        return false;
    bool changed = false;
    const auto printIt = report.find("print");
    const Json* print = printIt != report.end() && printIt->is_object() ? &*printIt : nullptr;

    // a. The "fun" bit field.
    const Json* funValue = BambuValues::firstPresent(report, {"fun"});
    // A top-level "fun" wins over one inside "print".
    if (!funValue && print)
        funValue = BambuValues::firstPresent(*print, {"fun"});
    // While the HMS entry is present the bit field is ignored, so the bit cannot overrule the
    // entry's false verdict.
    if (funValue && !hmsVerifyFailed) {
        // A clear 0x20000000 bit means on: fun=0x0 proposes true, and fun=0x20000000 proposes
        // false.
        if (auto fun = readFun(*funValue))
            changed |= propose((*fun & 0x20000000ull) == 0, QStringLiteral("fun=0x%1").arg(*fun, 0, 16));
    }

    // b. The HMS entry "MQTT command verification failed".
    if (print) {
        auto hms = print->find("hms");
        if (hms != print->end() && hms->is_array()) {
            bool found = false;
            for (const Json& entry : *hms) {
                if (!entry.is_object())
                    continue;
                auto attrIt = entry.find("attr");
                auto codeIt = entry.find("code");
                if (attrIt == entry.end() || codeIt == entry.end())
                    continue;
                auto attr = BambuValues::readInt(*attrIt);
                auto code = BambuValues::readInt(*codeIt);
                if (!attr || !code)
                    continue;
                // attr and code become one 16-digit upper-case hex string, e.g. attr 0x1A and code
                // 0x2B give "0000001A0000002B", which is compared with verifyFailedHms.
                const QString text = QStringLiteral("%1%2")
                                         .arg(static_cast<quint32>(*attr), 8, 16, QLatin1Char('0'))
                                         .arg(static_cast<quint32>(*code), 8, 16, QLatin1Char('0'))
                                         .toUpper();
                if (text == QLatin1String(verifyFailedHms)) {
                    found = true;
                    break;
                }
            }
            // Only a report carrying an "hms" array can clear the flag; a report without one
            // leaves it as it is.
            if (found) {
                hmsVerifyFailed = true;
                changed |= propose(false, QStringLiteral("HMS %1 (MQTT command verification failed)")
                                              .arg(QLatin1String(verifyFailedHms)));
            } else if (hmsVerifyFailed) {
                hmsVerifyFailed = false;
                probeSent = false;
                probeTimeouts = 0;
                changed |= propose(
                    std::nullopt,
                    QStringLiteral("HMS %1 cleared — re-checking").arg(QLatin1String(verifyFailedHms)));
            }
        }
    }

    // c. A command response: the probe's answer, or any refusal for lack of Developer Mode.
    if (print) {
        // result and reason are compared case-insensitively. A refusal needs result "failed" and a
        // reason containing "verify failed".
        const QString result = jsonFieldText(*print, "result").value_or(QString()).toLower();
        const QString responseReason = [&] {
            auto it = print->find("reason");
            return it == print->end() ? QString() : jsonValueText(*it).value_or(QString());
        }();
        const bool refusal = result == QLatin1String("failed") &&
                             responseReason.toLower().contains(QLatin1String("verify failed"));
        const auto seqIt = print->find("sequence_id");
        const std::optional<QString> seq = seqIt == print->end() ? std::nullopt : jsonValueText(*seqIt);
        // Only a response whose sequence_id matches the outstanding probe counts as its answer.
        // While HMS is flagged, only a refusal changes the verdict.
        if (probeSequenceId && seq == probeSequenceId) {
            probeSequenceId.reset();
            probeTimeouts = 0;
            recheckPending = false;
            if (refusal)
                changed |= propose(false, QStringLiteral("probe refused: ") + responseReason);
            else if (result == QLatin1String("success") && !hmsVerifyFailed)
                changed |= propose(true, QStringLiteral("probe accepted"));
            else if (result != QLatin1String("success") && !hmsVerifyFailed)
                changed |=
                    propose(std::nullopt, QStringLiteral("probe inconclusive (result=\"%1\")").arg(result));
        } else if (refusal) {
            // Any other refused command also shows Developer Mode off. Its name, or "command" if
            // it has none, goes into the reason.
            auto cmd = print->find("command");
            QString command = cmd == print->end() ? QString() : jsonValueText(*cmd).value_or(QString());
            if (command.isEmpty())
                command = QStringLiteral("command");
            changed |= propose(false, QStringLiteral("%1 refused: %2").arg(command, responseReason));
        }
    }
    return changed;
}

// Probes only for a report whose "print" object has more than 30 fields, no "fun" in either place,
// and a "vt_tray" object to copy settings from. A 25-field update never probes.
bool BambuDevModeDetector::shouldProbe(const Json& report) const {
    if (!mayProbe() || !report.is_object())
        return false;
    auto print = report.find("print");
    if (print == report.end() || !print->is_object())
        return false;
    if (report.contains("fun") || print->contains("fun") || print->size() <= 30)
        return false;
    auto vt = print->find("vt_tray");
    return vt != print->end() && vt->is_object();
}

Json BambuDevModeDetector::buildProbe(const Json& vtTray, const QString& sequenceId, Duration now) {
    // Missing or null tray fields fall back to empty text, 0, or the colour "00000000".
    auto valueOr = [&](const char* key, Json fallback) {
        if (!vtTray.is_object())
            return fallback;
        auto it = vtTray.find(key);
        return it == vtTray.end() || it->is_null() ? fallback : *it;
    };
    Json body = Json::object();
    body["command"] = "ams_filament_setting";
    body["ams_id"] = 255;
    body["tray_id"] = 0;
    body["slot_id"] = 0;
    body["tray_info_idx"] = valueOr("tray_info_idx", "");
    body["tray_type"] = valueOr("tray_type", "");
    body["tray_sub_brands"] = valueOr("tray_sub_brands", "");
    body["tray_color"] = valueOr("tray_color", "00000000");
    body["nozzle_temp_min"] = valueOr("nozzle_temp_min", 0);
    body["nozzle_temp_max"] = valueOr("nozzle_temp_max", 0);
    // setting_id is included only when non-empty text can be read from it.
    if (vtTray.is_object()) {
        if (auto it = vtTray.find("setting_id"); it != vtTray.end()) {
            const QString setting = jsonValueText(*it).value_or(QString());
            if (!setting.isEmpty())
                body["setting_id"] = jsonValue(setting);
        }
    }
    body["sequence_id"] = jsonValue(sequenceId);
    // Building the probe marks it as sent and starts its timeout at `now`, before the caller has
    // sent anything.
    probeSent = true;
    probeSequenceId = sequenceId;
    probeSentAt = now;
    return Json{{"print", std::move(body)}};
}
