#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

#include <memory>
#include <optional>

// A bare TCP client for tests of HTTP servers: sends exactly the bytes it is given and collects
// everything that comes back, so tests can check the wire format byte for byte.
class RawHttpClient {
public:
    RawHttpClient();
    ~RawHttpClient();

    // Connects to 127.0.0.1:`port`; false when it does not connect within `timeoutMs`.
    bool connectTo(quint16 port, int timeoutMs = 3000);
    void send(const QByteArray& bytes);
    // Sends "GET <target> HTTP/1.1" with a Host header.
    void get(const QByteArray& target);

    // Everything received so far (processes pending events first).
    const QByteArray& received();
    bool closed();
    // Waits until `count` bytes in total have arrived, the peer closed, or the time ran out.
    bool waitForBytes(qsizetype count, int timeoutMs = 3000);
    bool waitForClose(int timeoutMs = 3000);
    // Waits until the response head has arrived; the status code or -1.
    int waitForStatus(int timeoutMs = 3000);
    // The response head's header lines (as sent) and what follows the head.
    QList<QByteArray> headerLines();
    QByteArray body();

    QTcpSocket& socket() { return *_socket; }

private:
    std::unique_ptr<QTcpSocket> _socket;
    QByteArray _received;
    bool _connected = false;
    bool _closed = false;
};

// The JPEG parts of a multipart/x-mixed-replace body with the given boundary; nothing when the
// bytes do not follow the part format exactly (an incomplete last part is left out).
std::optional<QList<QByteArray>> parseMjpegParts(const QByteArray& body, const QByteArray& boundary);
