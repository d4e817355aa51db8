/*
 * Arms a clock timer that aborts a still-running reply once the limit passes, marking the flag;
 * re-arming replaces the timer.
 */
#include "net/reply_deadline.h"

#include <QNetworkReply>

ReplyDeadline::ReplyDeadline(QNetworkReply* reply, Duration limit) : _reply(reply), _limit(limit) {
    arm();
}

void ReplyDeadline::arm() {
    _timer = appClock().singleShot(_limit, [reply = _reply, timedOut = _timedOut] {
        if (reply && reply->isRunning()) {
            *timedOut = true;
            reply->abort();
        }
    });
}
