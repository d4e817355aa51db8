#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "core/json.h"

// One status report of a Centauri Carbon (the "Status" object of an SDCP frame). Every field but
// currentStatus may be absent.
struct ElegooPrinterSnapshot {
    // SDCP print status values the bridge tells apart.
    enum PrintStatus {
        preparing = 1,
        paused = 5,
        pausedToo = 6,
        stopping = 7,
        completed = 9,
        preparingToo = 10,
        printing = 13,
    };

    QList<int> currentStatus;
    std::optional<int> printStatus;
    std::optional<int> errorNumber;
    std::optional<double> nozzleTemp;
    std::optional<double> nozzleTarget;
    std::optional<double> bedTemp;
    std::optional<double> bedTarget;
    std::optional<double> boxTemp;
    std::optional<double> boxTarget;
    std::optional<int> currentLayer;
    std::optional<int> totalLayer;
    // Seconds printed so far.
    std::optional<double> currentTicks;
    // Seconds for the whole job.
    std::optional<qint64> totalTicks;
    std::optional<int> progress;
    std::optional<QString> filename;
    std::optional<QString> taskId;
    std::optional<int> printSpeedPct;

    // Reads a "Status" object leniently; values of the wrong shape are left absent.
    static ElegooPrinterSnapshot fromStatus(const Json& status);

    // The first element of currentStatus, 0 when there is none.
    int machineState() const { return currentStatus.isEmpty() ? 0 : currentStatus.first(); }
    ElegooPrinterSnapshot withPrintStatus(int status) const {
        ElegooPrinterSnapshot copy = *this;
        copy.printStatus = status;
        return copy;
    }

    bool operator==(const ElegooPrinterSnapshot&) const = default;
};
