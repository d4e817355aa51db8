#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "core/lifetime.h"

// File transfer to one Bambu Lab printer: FTP with implicit TLS on port 990, user "bblp" with the
// LAN access code. Uploads the print file of a cloud print (an upload script run by python3, then
// the native client for A1-family printers, then curl), deletes a finished job's file, and
// downloads the printer's time-lapse video.
//
// Every operation of every client towards the same printer address runs after the previous one
// has ended (a deletion queued after an upload starts only when the upload is over). The access
// code never appears in a process argument or a log line. All work runs on the event loop; the
// client may be destroyed while an operation is pending (the operation then ends without touching
// it).
class BambuFtpClient {
public:
    static constexpr quint16 port = 990;

    // host must be an IP literal; operations refuse any other text.
    BambuFtpClient(QString host, QString accessCode, std::optional<QString> model = std::nullopt);
    ~BambuFtpClient();
    BambuFtpClient(const BambuFtpClient&) = delete;
    BambuFtpClient& operator=(const BambuFtpClient&) = delete;

    const QString& host() const { return _host; }
    // The adapter sets this right before each upload (the record's model, else the one reported).
    void setModel(std::optional<QString> model) { _model = std::move(model); }
    const std::optional<QString>& model() const { return _model; }

    // Completes when the file is on the printer as "/" + deriveRemoteFilename(name); raises
    // RorediError whose message starts "FTP upload failed".
    QCoro::Task<void> uploadFile(QString localPath, QString name);
    // Never raises. shouldDelete is asked once this operation's turn has come; the file is
    // deleted only when it answers true.
    QCoro::Task<void> deleteFile(QString name, std::function<bool()> shouldDelete);
    // The downloaded file's path in directoryPath, or none. Never raises.
    QCoro::Task<std::optional<QString>> downloadTimelapse(QString directoryPath);

    // The file name used on the printer and for the local copy of a cloud print file. The trimmed
    // name goes through the project's one sanitiser (safeFileName: last path component, only
    // ASCII letters, digits, "_", ".", "-", "+"; a leading "." gets "print" in front), then every
    // trailing ".gcode.3mf", ".3mf" or ".gcode" (any letter case) is stripped and one ".3mf"
    // appended; nothing left gives "print.3mf". So "Benchy test.gcode.3mf" becomes
    // "Benchy_test.3mf", blanks or ".3mf" become "print.3mf", and a name in this form is unchanged.
    // The result can never carry CR/LF or a path into an FTP command, and the name sent over MQTT
    // is the name stored over FTP.
    static QString deriveRemoteFilename(const QString& name);
    static bool isA1Model(const std::optional<QString>& model);
    // curl's standard error and output condensed to the lines worth showing a user.
    static QString formatCurlError(const QString& standardError, const QString& standardOutput);

private:
    // The address as an IP literal, or none when _host is not one.
    std::optional<QString> ipHost() const;

    QString _host;
    QString _accessCode;
    std::optional<QString> _model;
    Lifetime _lifetime;
};
