#pragma once

#include <qcoro/qcorotask.h>

#include <functional>

#include "core/clock.h"
#include "discovery/discovery_cancellation.h"

// The time a finder listens for answers: `send` runs at once and again whenever `resendEvery` has
// passed, until `duration` is over (checked every 100 ms on the project clock). The token is
// tested before every check; a cancellation is raised.
QCoro::Task<void> listenWindow(Duration duration, Duration resendEvery, DiscoveryToken cancellation,
                               std::function<void()> send);
