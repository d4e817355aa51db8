/*
 * Parses and rebuilds RTSP messages and reads parts of their start line and header fields. parse
 * splits at the first blank line, reads the start line and the "name: value" fields, and keeps the
 * rest as the body; serialize writes them back with CRLF line endings. Header lookups compare
 * names case-insensitively, and fields keep their order.
 */
#include "net/rtsp_message.h"

std::optional<RtspMessage> RtspMessage::parse(const QByteArray& bytes) {
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    RtspMessage message;
    // Lines are split on LF only and the CR is removed per line, so a head with bare LF line
    // endings also parses.
    const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
    message.startLine = lines.first().trimmed();
    if (message.startLine.isEmpty())
        return std::nullopt;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or one that starts with a colon, rejects the whole message.
        if (colon <= 0)
            return std::nullopt;
        message.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // The body is everything after the blank line; its length is not checked against any header.
    message.body = bytes.mid(headEnd + 4);
    return message;
}

QByteArray RtspMessage::serialize() const {
    QByteArray out = startLine + "\r\n";
    for (const auto& [name, value] : headers)
        out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

int RtspMessage::statusCode() const {
    if (!isResponse())
        return 0;
    const QList<QByteArray> parts = startLine.split(' ');
    // "RTSP/1.0 401 Unauthorized" gives 401; a non-numeric second token gives 0.
    return parts.size() >= 2 ? parts[1].toInt() : 0;
}

QByteArray RtspMessage::method() const {
    if (isResponse())
        return {};
    const qsizetype space = startLine.indexOf(' ');
    return space < 0 ? QByteArray() : startLine.left(space);
}

QByteArray RtspMessage::requestUrl() const {
    if (isResponse())
        return {};
    const QList<QByteArray> parts = startLine.split(' ');
    return parts.size() >= 3 ? parts[1] : QByteArray();
}

std::optional<QByteArray> RtspMessage::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return std::nullopt;
}

QList<QByteArray> RtspMessage::headerValues(const QByteArray& name) const {
    QList<QByteArray> values;
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    return values;
}

void RtspMessage::setHeader(const QByteArray& name, const QByteArray& value) {
    qsizetype at = 0;
    // Removes every existing field of that name while recording the position just after the last
    // CSeq field; with no CSeq the new field goes first. i does not advance after a removal, and
    // `at` is computed on the list as it shrinks.
    for (qsizetype i = 0; i < headers.size();) {
        if (headers[i].first.compare(name, Qt::CaseInsensitive) == 0) {
            headers.removeAt(i);
            continue;
        }
        if (headers[i].first.compare("CSeq", Qt::CaseInsensitive) == 0)
            at = i + 1;
        ++i;
    }
    headers.insert(at, {name, value});
}
