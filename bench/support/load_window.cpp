/*
 * Measures CPU use over a fixed window and prints it as a share of one core. measure samples this
 * process and the peer before and after running the event loop. The print functions divide by the
 * wall time it recorded.
 */
#include "load_window.h"

#include <QElapsedTimer>

#include <cstdio>

#include "event_spin.h"
#include "process_usage.h"

LoadWindow LoadWindow::measure(int seconds, qint64 peerPid) {
    const double cpuStart = ::cpuSeconds();
    const double peerStart = processCpuSeconds(peerPid);
    QElapsedTimer window;
    window.start();
    // The condition never turns true, so the window always lasts the full seconds * 1000 ms.
    spin([] { return false; }, seconds * 1000);
    LoadWindow result;
    result.wallSeconds = double(window.elapsed()) / 1000.0;
    result.cpuSeconds = ::cpuSeconds() - cpuStart;
    // If the peer cannot be read at both ends, both samples are -1 and the difference is 0.
    result.peerCpuSeconds = processCpuSeconds(peerPid) - peerStart;
    return result;
}

void LoadWindow::printBridgeCpu(int printers) const {
    std::printf("bridge CPU: %.2f s over %.1f s = %.2f %% of one core", cpuSeconds, wallSeconds,
                100.0 * cpuSeconds / wallSeconds);
    if (printers > 0)
        std::printf(", %.3f %% per printer", 100.0 * cpuSeconds / wallSeconds / printers);
    std::printf("\n");
}

void LoadWindow::printPeerCpu(const char* label) const {
    std::printf("%s: %.2f s = %.2f %% of one core\n", label, peerCpuSeconds,
                100.0 * peerCpuSeconds / wallSeconds);
}

void printRssPerPrinter(long baseKb, long connectedKb, int printers) {
    std::printf("RSS: base %ld KiB, all connected %ld KiB, per printer %.1f KiB\n", baseKb, connectedKb,
                double(connectedKb - baseKb) / printers);
}
