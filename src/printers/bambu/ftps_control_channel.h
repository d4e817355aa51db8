#pragma once

#include <QSslSocket>
#include <QString>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "printers/bambu/ftp_reply.h"
#include "printers/bambu/socket_wake.h"

// The reply codes a command accepts; none listed: any code.
class FtpCodes {
public:
    template <typename... Codes> explicit FtpCodes(Codes... codes) : _codes{codes...} {}
    bool accepts(int code) const {
        return _codes.empty() || std::find(_codes.begin(), _codes.end(), code) != _codes.end();
    }

private:
    std::vector<int> _codes;
};

// The control connection of an FTP session with implicit TLS: the TLS handshake is the first
// thing on the connection, and whatever certificate the server presents is accepted (printers
// present a self-signed one). Commands go out as text + "\r\n"; replies are read through
// FtpReplyReader. Owned by one dialogue and awaited by it; not for sharing.
class FtpsControlChannel {
public:
    FtpsControlChannel(QString host, quint16 port, Duration replyTimeout);
    ~FtpsControlChannel();
    FtpsControlChannel(const FtpsControlChannel&) = delete;
    FtpsControlChannel& operator=(const FtpsControlChannel&) = delete;

    // TCP connect and TLS handshake within `limit`; raises TimeoutError or SystemIoError.
    QCoro::Task<void> open(Duration limit);
    // Sends one command line. `shown` names it in errors (defaults to the command itself).
    void send(const QString& command);
    // The next reply within `wait` (default: the reply time-out). On expiry TimeoutError
    // "no FTP reply", followed by " to <shown>" when `shown` is not empty; a closed connection
    // raises SystemIoError "FTP control connection closed".
    QCoro::Task<FtpReply> read(QString shown, std::optional<Duration> wait = std::nullopt);
    // read(), then FtpReplyException(shown, reply) unless the code is one of `codes` (any code
    // when empty).
    QCoro::Task<FtpReply> expect(QString shown, FtpCodes codes, std::optional<Duration> wait = std::nullopt);
    // send() then expect(); `shown` defaults to the command.
    QCoro::Task<FtpReply> command(QString command, FtpCodes codes, QString shown = {});
    // Sends QUIT (errors ignored), lets it leave within 5 s, and drops the connection. The 221
    // reply is not awaited. Safe to call in any state.
    QCoro::Task<void> close();

    Duration replyTimeout() const { return _replyTimeout; }
    bool isOpen() const { return _socket && _socket->state() == QAbstractSocket::ConnectedState; }

private:
    QString _host;
    quint16 _port;
    Duration _replyTimeout;
    FtpReplyReader _reader;
    SocketWake _wake;
    std::unique_ptr<QSslSocket> _socket;
};
