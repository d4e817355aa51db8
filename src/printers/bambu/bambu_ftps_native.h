#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

#include "core/clock.h"

// The built-in FTP client for Bambu Lab printers: implicit TLS on the control connection, clear
// data connections (PROT C), passive mode with the data connection always going to `host`
// whatever address the PASV reply names. Single use: one upload or one deletion per instance;
// the connection is closed (QUIT, then dropped) at the end of the operation, also after a failure.
//
// The upload streams the file from disk in bounded chunks, so memory stays flat whatever its
// size. Failures: TimeoutError ("no FTP reply to <command>"), SystemIoError (connection or file),
// FtpFormatError ("bad FTP reply: …", "bad PASV reply: …") and FtpReplyException for a refused
// command. The password never appears in an error or a progress text ("PASS ****").
class BambuFtpsNative {
public:
    enum class State { fresh, busy, done };

    struct Options {
        QString host;
        QString password;
        quint16 port = 990;
        // How long each reply may take (uploads 45 s, deletions 20 s).
        Duration replyTimeout = Duration(45000);
        // Progress texts ("deleted existing /x.3mf", "upload ok …").
        std::function<void(const QString&)> log;
    };

    explicit BambuFtpsNative(Options options);
    State state() const { return _state; }

    // Stores the local file as remotePath (an absolute path on the printer).
    QCoro::Task<void> upload(QString localPath, QString remotePath);
    // True when the file was deleted, false when it did not exist (550).
    QCoro::Task<bool> deleteFile(QString remotePath);

    // The data port of a PASV reply: the fifth number × 256 + the sixth of the first six
    // comma-separated numbers; FtpFormatError "bad PASV reply: <text>" when there are none.
    static int parsePasvPort(const QString& text);

    static constexpr Duration connectTimeout = Duration(15000);
    // Bytes read from disk at a time, and the most bytes queued on the data socket.
    static constexpr qint64 chunkBytes = 256 * 1024;
    static constexpr qint64 maxQueuedBytes = 1024 * 1024;

private:
    void begin();
    void report(const QString& text) const;

    Options _options;
    State _state = State::fresh;
};
