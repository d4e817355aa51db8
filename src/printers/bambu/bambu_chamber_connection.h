#pragma once

#include <QByteArray>
#include <QSslSocket>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

#include "core/clock.h"
#include "core/lifetime.h"
#include "printers/bambu/socket_wake.h"

// One connection to a Bambu printer's chamber-image service: TLS on port 6000 (whatever
// certificate the printer presents is accepted), an 80-byte login, then one frame after another,
// each a 16-byte header whose first 4 bytes give the little-endian size of the JPEG that follows.
//
// A frame is at most `maxFrameBytes`: a header announcing more (or 0) is a ChamberProtocolError,
// and nothing is allocated for it. Reads fail with TimeoutError when no byte arrives for the given
// wait, CameraStreamClosed when the printer (or abort()) ends the connection first, and
// SystemIoError / CameraTlsError for socket and handshake failures (classify them with
// CamFailure::classify).
//
// Used by one coroutine at a time. Destroying it drops the connection; a read waiting then fails.
class BambuChamberConnection {
public:
    static constexpr quint16 defaultPort = 6000;
    static constexpr qsizetype maxFrameBytes = 8 * 1024 * 1024;
    static constexpr Duration connectTimeout = Duration(8000);
    static constexpr Duration closeTimeout = Duration(2000);

    explicit BambuChamberConnection(QString host, quint16 port = defaultPort);
    ~BambuChamberConnection();
    BambuChamberConnection(const BambuChamberConnection&) = delete;
    BambuChamberConnection& operator=(const BambuChamberConnection&) = delete;

    // The login block: 0x40 and 0x3000 (4 bytes each, little-endian), 8 zero bytes, "bblp" and the
    // access code (the low byte of each of its first 32 characters), each zero-padded to 32 bytes.
    static QByteArray authPayload(const QString& accessCode);

    // Connects, completes the TLS handshake within `limit` and sends the login. A connect that
    // does not finish in time raises SystemIoError "... timed out".
    QCoro::Task<void> open(QString accessCode, Duration limit = connectTimeout);
    // The next frame (a JPEG starting with 0xFF 0xD8); each wait for more bytes lasts at most `wait`.
    QCoro::Task<QByteArray> readFrame(Duration wait);
    // Exactly `count` bytes.
    QCoro::Task<QByteArray> read(qsizetype count, Duration wait);
    // Closes the connection, letting it end for at most `closeTimeout` (errors ignored).
    QCoro::Task<void> closeGracefully();
    // Drops the connection at once; a waiting read fails with CameraStreamClosed.
    void abort();

    QString host() const { return _host; }
    quint16 port() const { return _port; }

private:
    QString _where() const;

    QString _host;
    quint16 _port;
    SocketWake _wake; // outlives the socket, whose last signals reach it
    std::unique_ptr<QSslSocket> _socket;
    QByteArray _buffer;
    bool _closed = false;
    Lifetime _lifetime;
};
