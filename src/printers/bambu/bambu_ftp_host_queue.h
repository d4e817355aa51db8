#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <utility>

#include "core/serial_queue.h"

// The process-wide order of FTP work per printer address: every upload, deletion and download of
// every BambuFtpClient towards one address runs after the previous one has ended, whether that
// succeeded or failed. An address's queue exists while work for it is queued or running.
//
//     BambuFtpHostQueue::Turn turn = co_await BambuFtpHostQueue::wait(host);
//     ...                                   // the next operation starts when `turn` goes away
class BambuFtpHostQueue {
public:
    class Turn {
    public:
        Turn() = default;
        Turn(QString host, SerialQueue::Slot slot) : _host(std::move(host)), _slot(std::move(slot)) {}
        Turn(Turn&& other) noexcept
            : _host(std::exchange(other._host, QString())), _slot(std::move(other._slot)) {}
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                release();
                _host = std::exchange(other._host, QString());
                _slot = std::move(other._slot);
            }
            return *this;
        }
        ~Turn() { release(); }
        void release();

    private:
        QString _host;
        SerialQueue::Slot _slot;
    };

    // Waits for every operation queued earlier for `host`.
    static QCoro::Task<Turn> wait(QString host);
    // Addresses with work queued or running (tests).
    static int activeHosts();
};
