#pragma once

#include <QElapsedTimer>

#include <functional>

#include "support/fake_elegoo_printers.h"
#include "support/peer_clock_fixture.h"

inline const QString kElegooCode = QStringLiteral("Cc2-Code-8842");

// The fake Elegoo printers on loopback with virtual time for the bridge's timers. No log line may
// hold the access code (nor the peer report a leaked secret).
struct ElegooFixture : PeerClockFixture<FakeElegooPrinters> {
    ElegooFixture() : PeerClockFixture(kElegooCode) {
        rounds = 5000;
        roundMs = 10;
    }

    // Processes events (and moves virtual time on by `step` each round) until `done` holds.
    bool until(const std::function<bool()>& done, Duration step = Duration(0), int realMs = 15000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > realMs)
                return false;
            processEvents(10);
            if (step.count() > 0)
                manual.advance(step);
        }
        return true;
    }

    // The SDCP commands a printer received, in order.
    QList<int> commands(const QString& printer) {
        QList<int> list;
        for (const Json& r : peer.recordsOf(QStringLiteral("cmd"), printer))
            list << r.value("cmd", -1);
        return list;
    }
};
