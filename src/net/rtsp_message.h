#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <optional>

// One RTSP message (request or response): the start line, the header fields in their order and
// the body. Parsing keeps every byte, so an unchanged message serialises to what was read.
struct RtspMessage {
    QByteArray startLine;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    // Splits a complete message (head ending in an empty line, then the body); none when the
    // head is malformed.
    static std::optional<RtspMessage> parse(const QByteArray& bytes);
    QByteArray serialize() const;

    bool isResponse() const { return startLine.startsWith("RTSP/"); }
    // The status code of a response, 0 for a request.
    int statusCode() const;
    // "DESCRIBE" of "DESCRIBE rtsp://… RTSP/1.0"; empty for a response.
    QByteArray method() const;
    // The URL of a request line; empty for a response.
    QByteArray requestUrl() const;

    // The first field of that name (case-insensitive), or none.
    std::optional<QByteArray> header(const QByteArray& name) const;
    QList<QByteArray> headerValues(const QByteArray& name) const;
    // Replaces every field of that name by one with `value`, placed after the CSeq field.
    void setHeader(const QByteArray& name, const QByteArray& value);
};
