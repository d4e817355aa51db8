#pragma once

#include <QtGlobal>

// The CPU time this process and a peer process spend while the event loop runs for a while, and
// the report lines for it.
struct LoadWindow {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    double peerCpuSeconds = 0;

    // Runs the event loop for `seconds` and measures both processes over that window.
    static LoadWindow measure(int seconds, qint64 peerPid);

    // "bridge CPU: ... of one core", with the share per printer appended when `printers` > 0.
    void printBridgeCpu(int printers = 0) const;
    // "<label>: ... of one core" for the peer process.
    void printPeerCpu(const char* label) const;
};

// "RSS: base ..., all connected ..., per printer ..." for `printers` printers.
void printRssPerPrinter(long baseKb, long connectedKb, int printers);
