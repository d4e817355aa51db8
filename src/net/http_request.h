#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>

#include <optional>

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

// The head of one HTTP/1.x request, as read by HttpServer. Bodies are not read.
struct HttpRequest {
    QByteArray method;
    QByteArray target;   // as sent: "/path?query" or "*"
    QByteArray path;     // the target up to "?", still percent-encoded
    QByteArray query;    // after "?", without it
    QByteArray version;  // "HTTP/1.0" or "HTTP/1.1"
    HttpHeaders headers; // names in lower case, values trimmed, in the order sent
    QHostAddress peerAddress;
    quint16 peerPort = 0;

    // The first value of `lowerName`, or an empty array.
    QByteArray header(const QByteArray& lowerName) const;
    bool hasHeader(const QByteArray& lowerName) const;

    // Length of the head (request line, header lines and the blank line) at the start of
    // `buffer`, or -1 while the blank line has not arrived. Bare LF line ends are accepted.
    static qsizetype headLength(const QByteArray& buffer);
    // Parses a complete head; nothing when it is not a well-formed HTTP/1.0 or 1.1 request head
    // (bad request line, target or version, a malformed or folded header line, control bytes,
    // an HTTP/1.1 request without exactly one Host header).
    static std::optional<HttpRequest> parse(const QByteArray& head);
};

// The standard reason phrase of `status` ("OK", "Not Found", ...).
QByteArray httpReasonPhrase(int status);
