/*
 * Runs an FTP control dialogue over one TLS socket. open() connects and waits for encryption,
 * send() writes lines, and read() feeds incoming bytes to the reply reader until a whole reply is
 * ready. expect() and command() add code checks on top of read(). Every wait goes through the
 * SocketWake that open() attaches to the socket, so a read before open() fails as a closed
 * connection.
 */
#include "printers/bambu/ftps_control_channel.h"

#include <QSslConfiguration>

#include "platform/system_io_error.h"
#include "printers/bambu/ftp_reply_exception.h"

FtpsControlChannel::FtpsControlChannel(QString host, quint16 port, Duration replyTimeout)
    : _host(std::move(host)), _port(port), _replyTimeout(replyTimeout) {}

FtpsControlChannel::~FtpsControlChannel() {
    // A destructor cannot await a graceful QUIT, so the connection is dropped at once.
    if (_socket)
        _socket->abort();
}

QCoro::Task<void> FtpsControlChannel::open(Duration limit) {
    _socket = std::make_unique<QSslSocket>();
    QSslConfiguration tls = _socket->sslConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    _socket->setSslConfiguration(tls);
    _wake.watch(_socket.get());
    // Certificate errors are ignored so the handshake continues. The connection's context is the
    // socket itself, so the captured raw pointer is not used after the socket is gone.
    QObject::connect(_socket.get(), &QSslSocket::sslErrors, _socket.get(),
                     [socket = _socket.get()](const QList<QSslError>&) { socket->ignoreSslErrors(); });
    _socket->connectToHostEncrypted(_host, _port);
    const Duration deadline = SocketWake::deadlineIn(limit);
    // Each socket event ends the wait and the state is checked again. A fall back to unconnected
    // means the connect or the handshake failed.
    while (!_socket->isEncrypted()) {
        if (_socket->state() == QAbstractSocket::UnconnectedState)
            throw SystemIoError::fromSocket(QStringLiteral("FTPS connect to %1:%2").arg(_host).arg(_port),
                                            *_socket, 0);
        co_await _wake.until(deadline,
                             QStringLiteral("FTPS connect to %1:%2 timed out").arg(_host).arg(_port));
    }
}

void FtpsControlChannel::send(const QString& command) {
    if (!_socket)
        return;
    _socket->write(command.toUtf8() + "\r\n");
    _socket->flush();
}

QCoro::Task<FtpReply> FtpsControlChannel::read(QString shown, std::optional<Duration> wait) {
    const QString timeoutText =
        shown.isEmpty() ? QStringLiteral("no FTP reply") : QStringLiteral("no FTP reply to ") + shown;
    // The deadline is fixed once, so data trickling in does not stretch the total wait.
    const Duration deadline = SocketWake::deadlineIn(wait.value_or(_replyTimeout));
    for (;;) {
        // A reply already buffered by an earlier feed is returned without touching the socket.
        if (std::optional<FtpReply> reply = _reader.take())
            co_return std::move(*reply);
        if (!_socket)
            throw SystemIoError(QStringLiteral("FTP control connection closed"), 0);
        // Fresh bytes are fed and take() is tried again before any wait. A partial reply leaves
        // take() empty, so the loop goes on to wait.
        if (_socket->bytesAvailable() > 0) {
            _reader.feed(_socket->readAll());
            continue;
        }
        // This runs only after the buffer is drained, so a reply that arrived just before the
        // server closed is still returned.
        if (_socket->state() != QAbstractSocket::ConnectedState)
            throw SystemIoError(QStringLiteral("FTP control connection closed"), 0);
        co_await _wake.until(deadline, timeoutText);
    }
}

QCoro::Task<FtpReply> FtpsControlChannel::expect(QString shown, FtpCodes codes,
                                                 std::optional<Duration> wait) {
    FtpReply reply = co_await read(shown, wait);
    if (!codes.accepts(reply.code))
        throw FtpReplyException(shown, std::move(reply));
    co_return reply;
}

QCoro::Task<FtpReply> FtpsControlChannel::command(QString command, FtpCodes codes, QString shown) {
    // Callers may pass a masked text here so that a secret command never appears in errors.
    if (shown.isEmpty())
        shown = command;
    send(command);
    FtpReply reply = co_await read(shown);
    if (!codes.accepts(reply.code))
        throw FtpReplyException(shown, std::move(reply));
    co_return reply;
}

QCoro::Task<void> FtpsControlChannel::close() {
    if (!_socket)
        co_return;
    if (_socket->state() == QAbstractSocket::ConnectedState) {
        send(QStringLiteral("QUIT"));
        const Duration deadline = SocketWake::deadlineIn(Duration(5000));
        try {
            // Both the plain and the encrypted write buffers must empty before abort(), or QUIT
            // would be discarded unsent. A time-out lands in the catch below.
            while (_socket->state() == QAbstractSocket::ConnectedState &&
                   (_socket->bytesToWrite() > 0 || _socket->encryptedBytesToWrite() > 0))
                co_await _wake.until(deadline, QStringLiteral("QUIT not sent"));
        } catch (const std::exception&) {
            // The session is over either way.
        }
    }
    _socket->abort();
    _socket.reset();
}
