#pragma once

#include <QString>

#include <optional>

#include "core/json.h"

// One view of a Centauri Carbon 2's merged status; every field may be absent.
struct ElegooCc2Snapshot {
    std::optional<int> machineStatus;
    std::optional<int> subStatus;
    // Percent.
    std::optional<double> progress;
    // Lower case.
    std::optional<QString> state;
    std::optional<int> currentLayer;
    std::optional<double> printDuration;
    std::optional<double> remainingSeconds;
    std::optional<double> nozzleTemp;
    std::optional<double> nozzleTarget;
    std::optional<double> bedTemp;
    std::optional<double> bedTarget;
    std::optional<double> chamberTemp;

    // Reads a merged status leniently; sections of another shape count as empty.
    static ElegooCc2Snapshot fromStatus(const Json& merged);

    // Sub-status 2077, or a state "complete", "completed" or "finished".
    bool isComplete() const;
    // A job runs (printing or paused); a stale "printing" state beside machine status 1 does not.
    bool isPrinting() const;

    bool operator==(const ElegooCc2Snapshot&) const = default;
};
