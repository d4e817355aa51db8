#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// The curl routes: the last upload route and the time-lapse download. curl comes from PATH
// only. The login goes to curl as a config file on its standard input (`-K -` with
// user = "bblp:<code>"), so neither the argument list nor the URL carries the access code.
// curl is told to ignore the address in a PASV reply: data connections go to the printer.
class BambuCurlTransfer {
public:
    // Raises RorediError "FTP upload failed (exit <n>): <condensed output><hint>", or
    // "FTP upload failed: curl …" when curl cannot be found or started.
    static QCoro::Task<void> upload(QString host, QString accessCode, QString localPath, QString remotePath);
    // Tries the printer's time-lapse locations in order; the local file of the first download
    // that worked, or none. Never raises.
    static QCoro::Task<std::optional<QString>> downloadTimelapse(QString host, QString accessCode,
                                                                 QString directoryPath);

    // "ftps://<host>:990//<remote path without its leading '/'>" (IPv6 hosts in brackets).
    static QString url(const QString& host, const QString& remotePath);
    // The `-K -` config text carrying the login.
    static QByteArray loginConfig(const QString& accessCode);
    // The options shared by every run, before the operation's own.
    static QStringList commonArguments();
    static const QStringList& timelapseCandidates();
};
