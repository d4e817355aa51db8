#pragma once

#include <QString>

#include <optional>

#include "core/clock.h"
#include "core/json.h"

// Decides whether the printer's Developer Mode is on (without it the printer refuses control
// commands): from the "fun" bit field, from the HMS entry "MQTT command verification failed",
// and from the printer's answer to a harmless probe command.
class BambuDevModeDetector {
public:
    static constexpr const char* verifyFailedHms = "0500050000010007";

    std::optional<bool> developerMode;
    bool hmsVerifyFailed = false;
    bool recheckPending = false;
    bool probeSent = false;
    std::optional<QString> probeSequenceId;
    // Clock::monotonic() when the probe went out.
    std::optional<Duration> probeSentAt;
    int probeTimeouts = 0;
    QString reason;

    // Fresh connect: everything unknown.
    void reset();
    // Reconnect: verify again, keeping the verdict until the printer says otherwise.
    void recheck();

    static constexpr Duration probeTimeout = std::chrono::seconds(10);

    // A probe unanswered for probeTimeout counts as timed out; one more probe is allowed after
    // the first time-out, none after the second. `now` is a Clock::monotonic() reading.
    void checkProbeTimeout(Duration now);
    // Reads one report; true when the verdict changed.
    bool onReport(const Json& report);
    // Whether this report (a full status push) should trigger a probe.
    bool shouldProbe(const Json& report) const;
    // Whether any report could trigger a probe now: none in flight, and no verdict yet or a
    // recheck pending.
    bool mayProbe() const { return !probeSent && (!developerMode || recheckPending); }
    // The probe: an "ams_filament_setting" for the external spool with the values the printer
    // reported itself in "vt_tray". Marks the probe as sent at `now` (Clock::monotonic()).
    Json buildProbe(const Json& vtTray, const QString& sequenceId, Duration now);

private:
    bool propose(std::optional<bool> verdict, const QString& why);
};
