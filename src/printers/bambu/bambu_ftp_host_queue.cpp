/*
 * Keeps one SerialQueue per printer address in a process-wide map. wait() creates the entry on
 * demand and awaits a slot, and Turn::release() frees that slot, then erases the entry once the
 * queue is no longer busy.
 */
#include "printers/bambu/bambu_ftp_host_queue.h"

#include <QHash>

namespace {

QHash<QString, std::shared_ptr<SerialQueue>>& queues() {
    static QHash<QString, std::shared_ptr<SerialQueue>> map;
    return map;
}

} // namespace

void BambuFtpHostQueue::Turn::release() {
    if (_host.isEmpty())
        return;
    const QString host = std::exchange(_host, QString());
    // Hands the turn to the next waiter, which may run up to its first wait right here.
    _slot.release();
    auto it = queues().find(host);
    if (it != queues().end() && !it.value()->busy())
        queues().erase(it);
}

QCoro::Task<BambuFtpHostQueue::Turn> BambuFtpHostQueue::wait(QString host) {
    std::shared_ptr<SerialQueue>& entry = queues()[host];
    if (!entry)
        entry = std::make_shared<SerialQueue>();
    // This local copy keeps the queue alive while the coroutine is suspended, even if release()
    // erases the map entry meanwhile.
    const std::shared_ptr<SerialQueue> queue = entry;
    SerialQueue::Slot slot = co_await queue->acquire();
    co_return Turn(host, std::move(slot));
}

int BambuFtpHostQueue::activeHosts() {
    return int(queues().size());
}
