#pragma once

#include "core/clock.h"

// The clock of the running application: Qt's precise timers on the event loop.
class RealClock : public Clock {
public:
    QDateTime now() const override;
    qint64 monotonicMs() const override;
    qint64 epochMs() const override;
    Timer singleShot(Duration delay, std::function<void()> callback) override;
    Timer periodic(Duration interval, std::function<void()> callback) override;
};
