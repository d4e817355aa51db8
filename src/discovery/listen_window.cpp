/*
 * Runs `send` at the start and again each time the resend interval has passed until the window
 * closes, polling every 100 ms; e.g. 4 s with 2 s resends sends at about 0 and 2 s.
 */
#include "discovery/listen_window.h"

#include <optional>

QCoro::Task<void> listenWindow(Duration duration, Duration resendEvery, DiscoveryToken cancellation,
                               std::function<void()> send) {
    Clock& clock = appClock();
    const qint64 start = clock.monotonicMs();
    std::optional<qint64> lastSend;
    while (clock.monotonicMs() - start < duration.count()) {
        throwIfCancelled(cancellation);
        const qint64 now = clock.monotonicMs();
        if (!lastSend || now - *lastSend >= resendEvery.count()) {
            lastSend = now;
            send();
        }
        co_await clock.sleep(Duration(100));
    }
    // A cancellation during the last sleep is still raised.
    throwIfCancelled(cancellation);
}
