#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

#include "printers/camera_health.h"
#include "printers/ostrel_status.h"
#include "printers/roredi_connection_state.h"

// The live state of one printer. Adapters build a fresh one for every report; the session fills
// in the cloud facts (connection state, cloudConnected, cloudError, cloudKeyRejected).
struct PrinterRuntimeState {
    // Adapters report lanOnly (offline when the printer is unreachable); the session replaces it.
    RorediConnectionState state = RorediConnectionState::offline;
    // When this state was made from a printer report; absent before the first report.
    std::optional<QDateTime> reportedAt;
    std::optional<double> nozzleTemp;
    std::optional<double> nozzleTarget;
    std::optional<double> bedTemp;
    std::optional<double> bedTarget;
    std::optional<double> chamber;
    std::optional<double> targetChamber;
    // The status line shown to the user ("Preparing", "Paused", "Clear build plate", ...).
    std::optional<QString> progressDetail;
    // The Ostrel Cloud job the printer runs, if any.
    std::optional<QString> jobId;
    // Seconds printed so far.
    std::optional<int> printSeconds;
    // Filament used by the job, in millimetres.
    std::optional<int> filamentUsed;
    // Seconds left.
    std::optional<int> estimatedTime;
    // Status in Ostrel Cloud's codes (OstrelStatus).
    int ostrelStatusCode = OstrelStatus::idle;
    // The printer's own state word ("IDLE", "RUNNING", "FINISHED", ...), for diagnostics.
    std::optional<QString> gcodeState;
    bool cloudConnected = false;
    bool lanConnected = false;
    std::optional<QString> cloudError;
    std::optional<CameraHealth> cameraHealth;
    // Bambu only: whether the printer's LAN developer mode is on, once known.
    std::optional<bool> developerMode;
    bool accessCodeRejected = false;
    bool cloudKeyRejected = false;

    // The state of a printer without a session, after a session stops and before the first
    // report: offline, status 0, every flag false, every other field absent.
    static PrinterRuntimeState empty() { return PrinterRuntimeState(); }

    bool isActive() const { return OstrelStatus::isActive(ostrelStatusCode); }

    bool operator==(const PrinterRuntimeState&) const = default;
};
