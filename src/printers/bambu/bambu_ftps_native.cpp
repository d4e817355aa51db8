/*
 * Runs one FTP operation over FtpsControlChannel, either an upload or a deletion, and then closes
 * the connection. Each operation is a fixed sequence: read the 220 greeting, then log in. Uploads
 * then send PBSZ 0, PROT C and TYPE I, delete any old copy, and open a passive data connection to
 * the configured host, through which DataStream writes the file with back-pressure. begin() allows
 * only one operation per instance. Any failure is held until the data and control connections are
 * closed, and is rethrown afterwards.
 */
#include "printers/bambu/bambu_ftps_native.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>

#include <cmath>
#include <memory>

#include "platform/system_io_error.h"
#include "printers/bambu/ftp_reply_exception.h"
#include "printers/bambu/ftps_control_channel.h"
#include "printers/bambu/socket_wake.h"

namespace {

// USER may be answered with 230, meaning no password is needed, or with 331, after which PASS is
// sent. The masked form "PASS ****" is the text passed along for messages.
QCoro::Task<void> login(FtpsControlChannel& control, QString password) {
    // The greeting answers no command: a missing one is just "no FTP reply".
    const FtpReply greeting = co_await control.read(QString());
    if (greeting.code != 220)
        throw FtpReplyException(QStringLiteral("connect"), greeting);
    const FtpReply user = co_await control.command(QStringLiteral("USER bblp"), FtpCodes(230, 331));
    if (user.code == 331)
        co_await control.command(QStringLiteral("PASS ") + password, FtpCodes(230),
                                 QStringLiteral("PASS ****"));
}

// A plain TCP data connection that streams a file.
class DataStream {
public:
    // Each call makes a fresh socket. The loop fails as soon as the socket falls back to
    // unconnected, and otherwise waits for socket activity until the connect deadline runs out.
    QCoro::Task<void> open(const QString& host, quint16 port) {
        _socket = std::make_unique<QTcpSocket>();
        _wake.watch(_socket.get());
        _socket->connectToHost(host, port);
        const Duration deadline = SocketWake::deadlineIn(BambuFtpsNative::connectTimeout);
        while (_socket->state() != QAbstractSocket::ConnectedState) {
            if (_socket->state() == QAbstractSocket::UnconnectedState)
                throw SystemIoError::fromSocket(
                    QStringLiteral("FTP data connection to %1:%2").arg(host).arg(port), *_socket, 0);
            co_await _wake.until(deadline, QStringLiteral("FTP data connection timed out"));
        }
    }

    // Writes the whole file and waits until the socket has handed every byte to the system.
    QCoro::Task<void> send(QFile& file, Duration deadline) {
        // The chunk buffer is reused for each read. atEnd records that the file has no more bytes,
        // but the method returns only once the socket queue has also drained.
        QByteArray chunk;
        bool atEnd = false;
        for (;;) {
            if (_socket->state() != QAbstractSocket::ConnectedState)
                throw SystemIoError::fromSocket(QStringLiteral("FTP data connection"), *_socket, 0);
            // Disk reads stop while 1 MiB or more is queued. The check runs before each write, so
            // the queue can overshoot by at most one chunk: 900 KiB queued plus 256 KiB gives 1156
            // KiB, and then the loop waits.
            while (!atEnd && _socket->bytesToWrite() < BambuFtpsNative::maxQueuedBytes) {
                chunk.resize(BambuFtpsNative::chunkBytes);
                const qint64 n = file.read(chunk.data(), chunk.size());
                if (n < 0)
                    throw SystemIoError::fromFile(QStringLiteral("read ") + file.fileName(), file);
                if (n == 0) {
                    atEnd = true;
                    break;
                }
                // A short write counts as a failed connection; no partial retry is attempted.
                if (_socket->write(chunk.constData(), n) != n)
                    throw SystemIoError::fromSocket(QStringLiteral("FTP data connection"), *_socket, 0);
            }
            if (atEnd && _socket->bytesToWrite() == 0)
                co_return;
            co_await _wake.until(deadline, QStringLiteral("FTP data transfer timed out"));
        }
    }

    // Closes the connection (at most 10 s for the close to go through) and drops the socket.
    QCoro::Task<void> close() {
        // The socket is reset at the end of this method, so a second call returns here. That is
        // why upload can close once on success and again during cleanup without harm.
        if (!_socket)
            co_return;
        _socket->disconnectFromHost();
        const Duration deadline = SocketWake::deadlineIn(Duration(10000));
        // A close that times out is ignored, because abort() below drops the connection either
        // way.
        try {
            while (_socket->state() != QAbstractSocket::UnconnectedState)
                co_await _wake.until(deadline, QStringLiteral("FTP data connection did not close"));
        } catch (const std::exception&) {
        }
        _socket->abort();
        _socket.reset();
    }

private:
    SocketWake _wake;
    std::unique_ptr<QTcpSocket> _socket;
};

// Rounds KiB per second. For example, 1,048,576 B in 2000 ms gives 1024 / 2 = 512. A zero or
// negative duration gives "0" instead of dividing.
QString kbPerSecond(qint64 size, qint64 ms) {
    if (ms <= 0)
        return QStringLiteral("0");
    return QString::number(std::llround(double(size) / 1024.0 / (double(ms) / 1000.0)));
}

} // namespace

BambuFtpsNative::BambuFtpsNative(Options options) : _options(std::move(options)) {}

// State moves only from fresh to busy to done, so a second call on the same instance throws before
// any network work.
void BambuFtpsNative::begin() {
    if (_state != State::fresh)
        throw RorediError(QStringLiteral("FTPS client already used"));
    _state = State::busy;
}

void BambuFtpsNative::report(const QString& text) const {
    if (_options.log)
        _options.log(text);
}

// Only the last two of the six numbers are used; the address part is ignored. A reply whose last
// two numbers are 195 and 80 gives 195 × 256 + 80 = 50000. Bytes above 255, and port 0, are
// rejected.
int BambuFtpsNative::parsePasvPort(const QString& text) {
    static const QRegularExpression six(QStringLiteral("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
    const QRegularExpressionMatch m = six.match(text);
    if (!m.hasMatch())
        throw FtpFormatError(QStringLiteral("bad PASV reply: ") + text);
    const int high = m.captured(5).toInt();
    const int low = m.captured(6).toInt();
    if (high > 255 || low > 255 || high * 256 + low == 0)
        throw FtpFormatError(QStringLiteral("bad PASV reply: ") + text);
    return high * 256 + low;
}

QCoro::Task<void> BambuFtpsNative::upload(QString localPath, QString remotePath) {
    begin();
    const Options options = _options;
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly))
        throw SystemIoError::fromFile(QStringLiteral("open ") + localPath, file);
    const qint64 size = file.size();
    const qint64 started = appClock().monotonicMs();
    FtpsControlChannel control(options.host, options.port, options.replyTimeout);
    DataStream data;
    // The failure is stored instead of handled in a catch block, because the cleanup needs
    // co_await, which a handler cannot contain.
    std::exception_ptr failure;
    try {
        co_await control.open(connectTimeout);
        co_await login(control, options.password);
        co_await control.command(QStringLiteral("PBSZ 0"), FtpCodes(200));
        co_await control.command(QStringLiteral("PROT C"), FtpCodes(200));
        co_await control.command(QStringLiteral("TYPE I"), FtpCodes(200));
        // Whatever this DELE returns is only reported, and nothing in this method fails on it. A
        // file that does not exist yet still gets uploaded.
        const FtpReply dele = co_await control.command(QStringLiteral("DELE ") + remotePath, FtpCodes());
        report(dele.isPositive() ? QStringLiteral("deleted existing ") + remotePath
                                 : QStringLiteral("delete skipped: ") + dele.text);
        const FtpReply pasv = co_await control.command(QStringLiteral("PASV"), FtpCodes(227));
        const int port = parsePasvPort(pasv.text);
        // The data connection goes to options.host with the PASV port, not to any address named in
        // the reply.
        co_await data.open(options.host, quint16(port));
        const QString stor = QStringLiteral("STOR ") + remotePath;
        // STOR must be answered with 125 or 150 before any data is sent.
        co_await control.command(stor, FtpCodes(125, 150));
        // Allows a floor of 50 KiB/s plus 60 s, using integer division. For example, 10 MiB gives
        // 10485760 / 51200 = 204 s, plus 60 s, for 264 s.
        const Duration streamLimit = Duration((size / 51200) * 1000) + Duration(60000);
        co_await data.send(file, SocketWake::deadlineIn(streamLimit));
        // The data connection is closed before waiting for the final reply, because in stream mode
        // the server sees the end of the file only when the data connection closes.
        co_await data.close();
        // The final reply gets at least 60 s, or the reply timeout if that is longer.
        const Duration finalWait = std::max(Duration(60000), options.replyTimeout);
        const FtpReply done = co_await control.expect(stor, FtpCodes(226, 426), finalWait);
        // A 426 is still accepted when SIZE reports exactly the local byte count. The reply text
        // "213 1048576" loses its first four characters and leaves "1048576". Any mismatch,
        // refusal or unreadable number rethrows the original 426.
        if (done.code == 426) {
            const FtpReply sizeReply =
                co_await control.command(QStringLiteral("SIZE ") + remotePath, FtpCodes());
            const QString number = sizeReply.text.mid(4).trimmed();
            bool ok = false;
            const qint64 remoteSize = number.toLongLong(&ok);
            if (!sizeReply.isPositive() || !ok || remoteSize != size)
                throw FtpReplyException(stor, done);
            report(QStringLiteral("426 after STOR but size matches (%1 B) — treating as ok").arg(size));
        }
        const qint64 ms = appClock().monotonicMs() - started;
        report(QStringLiteral("upload ok %1 %2B in %3s (%4 KB/s)")
                   .arg(remotePath)
                   .arg(size)
                   .arg(QString::number(double(ms) / 1000.0, 'f', 1), kbPerSecond(size, ms)));
    } catch (...) {
        failure = std::current_exception();
    }
    // This cleanup runs on success and on failure alike, and the instance ends as done before any
    // stored failure is rethrown.
    co_await data.close();
    co_await control.close();
    _state = State::done;
    if (failure)
        std::rethrow_exception(failure);
}

// The control connection only, with no data connection. A positive reply gives true, 550 gives
// false, and any other reply throws. Cleanup follows the same pattern as upload.
QCoro::Task<bool> BambuFtpsNative::deleteFile(QString remotePath) {
    begin();
    const Options options = _options;
    FtpsControlChannel control(options.host, options.port, options.replyTimeout);
    std::exception_ptr failure;
    bool deleted = false;
    try {
        co_await control.open(connectTimeout);
        co_await login(control, options.password);
        const QString dele = QStringLiteral("DELE ") + remotePath;
        const FtpReply reply = co_await control.command(dele, FtpCodes());
        if (reply.isPositive())
            deleted = true;
        else if (reply.code != 550)
            throw FtpReplyException(dele, reply);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await control.close();
    _state = State::done;
    if (failure)
        std::rethrow_exception(failure);
    co_return deleted;
}
