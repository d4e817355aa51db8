/*
 * Drives one TLS connection to the chamber-image service. open() does the handshake and sends the
 * login block. read() collects socket bytes in _buffer until the requested count is there, and
 * readFrame() pairs a 16-byte header read with a body read. Every wait goes through _wake, which
 * both the socket's signals and abort() wake. Each coroutine checks a Lifetime guard after
 * resuming, so a destroyed connection ends in CameraStreamClosed. _closed is set by abort() and
 * nothing here clears it, so open() after abort() throws CameraStreamClosed.
 */
#include "printers/bambu/bambu_chamber_connection.h"

#include <QSslConfiguration>
#include <QtEndian>

#include <cerrno>

#include "printers/bambu/bambu_camera_failure.h"

namespace {

// Only these three errors become CameraTlsError in open(); any other connect failure is reported
// as SystemIoError.
bool isTlsError(QAbstractSocket::SocketError error) {
    return error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError ||
           error == QAbstractSocket::SslInvalidUserDataError;
}

// Writes the value as four little-endian bytes, e.g. 0x40 becomes 40 00 00 00.
void appendLe32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// Cuts the text to width and zero-fills the rest, so the field is always exactly width bytes:
// "bblp" at width 32 gives 4 letters and 28 zero bytes.
void appendPadded(QByteArray& out, const QByteArray& text, int width) {
    const QByteArray part = text.left(width);
    out.append(part);
    out.append(width - part.size(), '\0');
}

} // namespace

BambuChamberConnection::BambuChamberConnection(QString host, quint16 port)
    : _host(std::move(host)), _port(port) {}

BambuChamberConnection::~BambuChamberConnection() {
    abort();
}

QString BambuChamberConnection::_where() const {
    return QStringLiteral("%1:%2").arg(_host).arg(_port);
}

// 4 + 4 + 8 + 32 + 32 = 80 bytes, which matches the reserve. Characters above 0xFF keep only their
// low byte, so the code is not UTF-8 encoded.
QByteArray BambuChamberConnection::authPayload(const QString& accessCode) {
    QByteArray out;
    out.reserve(80);
    appendLe32(out, 0x40);
    appendLe32(out, 0x3000);
    out.append(8, '\0');
    appendPadded(out, QByteArrayLiteral("bblp"), 32);
    QByteArray code;
    for (const QChar c : accessCode.left(32))
        code.append(static_cast<char>(c.unicode() & 0xFF));
    appendPadded(out, code, 32);
    return out;
}

QCoro::Task<void> BambuChamberConnection::open(QString accessCode, Duration limit) {
    auto alive = _lifetime.guard();
    _socket = std::make_unique<QSslSocket>();
    // A frame header and a frame at most; the rest waits in the kernel.
    _socket->setReadBufferSize(maxFrameBytes + 16);
    QSslConfiguration tls = _socket->sslConfiguration();
    // The printer's certificate is not checked, and the sslErrors handler below ignores whatever
    // errors come, so the handshake goes on.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    _socket->setSslConfiguration(tls);
    QObject::connect(_socket.get(), &QSslSocket::sslErrors, _socket.get(),
                     [socket = _socket.get()](const QList<QSslError>&) { socket->ignoreSslErrors(); });
    // Watched before connectToHostEncrypted, so the handshake's signals wake the loop below.
    _wake.watch(_socket.get());
    _socket->connectToHostEncrypted(_host, _port);
    // One absolute deadline for the whole handshake, not one per wake-up.
    const Duration deadline = SocketWake::deadlineIn(limit);
    // Each pass first checks abort(), then success, then a socket that fell back to unconnected;
    // only after those does it wait.
    for (;;) {
        if (_closed)
            throw CameraStreamClosed(QStringLiteral("camera connection to %1 closed").arg(_where()));
        if (_socket->isEncrypted())
            break;
        if (_socket->state() == QAbstractSocket::UnconnectedState) {
            const QString what = QStringLiteral("camera connection to %1").arg(_where());
            if (isTlsError(_socket->error()))
                throw CameraTlsError(what + QStringLiteral(": ") + _socket->errorString(), 0);
            throw SystemIoError::fromSocket(what, *_socket, 0);
        }
        bool timedOut = false;
        try {
            co_await _wake.until(deadline, QString());
        } catch (const TimeoutError&) {
            timedOut = true;
        }
        // The object may have been destroyed during the wait; alive reports that before any member
        // is touched.
        if (!alive)
            throw CameraStreamClosed(QStringLiteral("camera connection closed"));
        if (timedOut) {
            // The socket is aborted on timeout so a half-finished handshake does not stay open.
            _socket->abort();
            throw SystemIoError(QStringLiteral("camera connection to %1 timed out").arg(_where()), ETIMEDOUT);
        }
    }
    // The login is written only after encryption completes; flush pushes it out without waiting
    // for any reply.
    _socket->write(authPayload(accessCode));
    _socket->flush();
}

QCoro::Task<QByteArray> BambuChamberConnection::read(qsizetype count, Duration wait) {
    auto alive = _lifetime.guard();
    const QString closedText = QStringLiteral("Socket closed before %1 bytes").arg(count);
    for (;;) {
        // Bytes left over from an earlier call count first.
        if (_buffer.size() >= count)
            break;
        if (_closed || !_socket)
            throw CameraStreamClosed(closedText);
        if (_socket->bytesAvailable() > 0) {
            // Reads up to 64 KiB beyond what is still needed: with 16 needed and 10 buffered it
            // asks for 6 + 65536 bytes, and the surplus waits in _buffer for the next call.
            _buffer += _socket->read(count - _buffer.size() + 64 * 1024);
            continue;
        }
        // A remote close, or no recorded error, is a normal end of stream (CameraStreamClosed);
        // any other socket error becomes SystemIoError.
        if (_socket->state() != QAbstractSocket::ConnectedState) {
            const auto error = _socket->error();
            if (error != QAbstractSocket::RemoteHostClosedError &&
                error != QAbstractSocket::UnknownSocketError)
                throw SystemIoError::fromSocket(QStringLiteral("camera connection to %1").arg(_where()),
                                                *_socket, 0);
            throw CameraStreamClosed(closedText);
        }
        // The deadline restarts on each wake-up, so `wait` limits the silence between bytes, not
        // the whole read.
        co_await _wake.until(SocketWake::deadlineIn(wait),
                             QStringLiteral("no camera data within %1 s").arg(wait.count() / 1000));
        if (!alive)
            throw CameraStreamClosed(closedText);
    }
    QByteArray out = _buffer.left(count);
    _buffer.remove(0, count);
    co_return out;
}

QCoro::Task<QByteArray> BambuChamberConnection::readFrame(Duration wait) {
    const QByteArray header = co_await read(16, wait);
    // The size is the first 4 header bytes; the other 12 are read and dropped. A header starting
    // 00 10 00 00 gives 4096.
    const quint32 size = qFromLittleEndian<quint32>(header.constData());
    // Checked before the body read, so nothing is allocated for a size of 0 or above 8 MiB, e.g.
    // 0x01000000.
    if (size == 0 || size > static_cast<quint32>(maxFrameBytes))
        throw ChamberProtocolError(QStringLiteral("frame header gave size %1").arg(size));
    QByteArray frame = co_await read(static_cast<qsizetype>(size), wait);
    // Only the JPEG start marker is checked.
    if (frame.size() < 2 || static_cast<quint8>(frame[0]) != 0xFF || static_cast<quint8>(frame[1]) != 0xD8)
        throw ChamberProtocolError(QStringLiteral("frame is not a JPEG"));
    co_return frame;
}

QCoro::Task<void> BambuChamberConnection::closeGracefully() {
    auto alive = _lifetime.guard();
    // Only a live, unclosed socket gets the orderly disconnect; otherwise control goes straight to
    // abort().
    if (_socket && !_closed && _socket->state() != QAbstractSocket::UnconnectedState) {
        _socket->disconnectFromHost();
        const Duration deadline = SocketWake::deadlineIn(closeTimeout);
        try {
            while (_socket && _socket->state() != QAbstractSocket::UnconnectedState) {
                co_await _wake.until(deadline, QString());
                // If the object was destroyed during the wait, it returns without touching
                // members.
                if (!alive)
                    co_return;
            }
        } catch (const std::exception&) {
            // Closed either way below.
        }
    }
    abort();
}

void BambuChamberConnection::abort() {
    _closed = true;
    _buffer.clear();
    // Moving the socket out first leaves _socket null before abort() on it can emit signals, so a
    // woken reader finds it gone.
    if (auto socket = std::move(_socket)) {
        socket->abort();
        // Signals of the dying socket must not reach a woken reader.
        QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
    }
    // Wakes any coroutine waiting in open(), read() or closeGracefully(); each then sees _closed
    // or a null socket and throws.
    _wake.wake();
}
