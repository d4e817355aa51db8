#pragma once

#include <QAbstractSocket>

#include <memory>

#include "core/clock.h"

// Lets one coroutine sleep until something happens on its sockets (bytes arrived or were written,
// a connection was made, encrypted, closed or failed) or a deadline on the project's clock passes:
//
//     while (!condition())
//         co_await wake.until(deadline, QStringLiteral("no FTP reply"));
//
// The condition is checked before each wait; every socket event ends the wait, so the loop
// re-checks it. One waiter at a time.
class SocketWake {
public:
    // Watches `socket` for as long as it lives.
    void watch(QAbstractSocket* socket);
    void wake();
    // Waits for the next event; raises TimeoutError(message) when `deadline` (a monotonic reading
    // of appClock()) passes first.
    DeadlineAwaiter<void> until(Duration deadline, QString message);
    // A deadline `limit` from now.
    static Duration deadlineIn(Duration limit) { return appClock().monotonic() + limit; }

private:
    std::shared_ptr<OneShot<void>> _shot;
};
