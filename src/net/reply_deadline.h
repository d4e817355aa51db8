#pragma once

#include <QPointer>

#include <memory>

#include "core/clock.h"

class QNetworkReply;

// A time limit on a QNetworkReply, on the project's clock: when the reply still runs `limit` after
// the deadline was (re)armed, it is aborted, and timedOut() tells afterwards that the abort was the
// deadline's and not a failure of the network. The reply may be deleted first; stop() (or the
// deadline's end) disarms it.
class ReplyDeadline {
public:
    ReplyDeadline(QNetworkReply* reply, Duration limit);

    // Starts the limit afresh (for example for the body once the head is in).
    void arm();
    void stop() { _timer.reset(); }
    bool timedOut() const { return *_timedOut; }

private:
    QPointer<QNetworkReply> _reply;
    Duration _limit;
    std::shared_ptr<bool> _timedOut = std::make_shared<bool>(false);
    Timer _timer;
};
