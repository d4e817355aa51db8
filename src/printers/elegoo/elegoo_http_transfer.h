#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

#include "core/clock.h"

// Uploads a G-code file to a Centauri Carbon: multipart POSTs of 1 MiB chunks to
// /uploadFile/upload on the control port, one after another over one HTTP client, then waits
// (at most `servableWait`) until the printer serves the file under /local/. No chunk is retried.
class ElegooHttpTransfer {
public:
    struct Timing {
        Duration chunkAnswer = Duration(180000);
        Duration servableWait = Duration(20000);
        Duration headAnswer = Duration(5000);
        Duration headPause = Duration(400);
    };

    ElegooHttpTransfer(QString host, quint16 port, std::function<QString()> label, Timing timing);
    ElegooHttpTransfer(QString host, quint16 port, std::function<QString()> label)
        : ElegooHttpTransfer(std::move(host), port, std::move(label), Timing()) {}

    // Completes when the file is on the printer; raises with a message otherwise. Touches nothing
    // of this object after its start, so it may outlive it.
    QCoro::Task<void> upload(QString filePath, QString fileName);

    // The text of a rejected chunk's answer: the printer's error number in words, or the body
    // itself (at most 200 characters and "…").
    static QString describeRejection(const QByteArray& body);

private:
    QString _host;
    quint16 _port;
    std::function<QString()> _label;
    Timing _timing;
};
