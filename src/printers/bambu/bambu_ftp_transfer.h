#pragma once

#include "printers/bambu/bambu_file_transfer.h"
#include "printers/bambu/bambu_ftp_client.h"

// BambuFileTransfer over the printer's FTPS server.
class BambuFtpTransfer : public BambuFileTransfer {
public:
    BambuFtpTransfer(QString host, QString accessCode, std::optional<QString> model)
        : _client(std::move(host), std::move(accessCode), std::move(model)) {}

    void setModel(std::optional<QString> model) override { _client.setModel(std::move(model)); }
    // Not coroutines: the client's own tasks are returned, so a pending operation never touches
    // this object once it is gone.
    QCoro::Task<void> uploadFile(QString localPath, QString name) override {
        return _client.uploadFile(std::move(localPath), std::move(name));
    }
    QCoro::Task<void> deleteFile(QString name, std::function<bool()> shouldDelete) override {
        return _client.deleteFile(std::move(name), std::move(shouldDelete));
    }
    QCoro::Task<std::optional<QString>> downloadTimelapse(QString directoryPath) override {
        return _client.downloadTimelapse(std::move(directoryPath));
    }

private:
    BambuFtpClient _client;
};
