#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The adapter's view of a printer's file storage: BambuFtpTransfer (FTPS) in the application,
// a recording stand-in in tests. The operations keep BambuFtpClient's contract: one operation per
// printer address at a time, uploads raise RorediError, deletion and time-lapse never raise.
class BambuFileTransfer {
public:
    virtual ~BambuFileTransfer() = default;
    // Set right before each upload: the record's model, else the one the printer reported.
    virtual void setModel(std::optional<QString> model) = 0;
    // `name` is already the printer-side name (BambuFtpClient::deriveRemoteFilename).
    virtual QCoro::Task<void> uploadFile(QString localPath, QString name) = 0;
    // shouldDelete is asked once the deletion's turn has come.
    virtual QCoro::Task<void> deleteFile(QString name, std::function<bool()> shouldDelete) = 0;
    virtual QCoro::Task<std::optional<QString>> downloadTimelapse(QString directoryPath) = 0;
};
