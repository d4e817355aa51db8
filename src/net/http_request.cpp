/*
 * Parses an HTTP/1.x request head for HttpConnection. headLength() finds where the head ends in
 * the bytes read so far, and parse() turns exactly that many bytes into an HttpRequest or rejects
 * them with nullopt. parse() stores header names lowercased, which is why header() and hasHeader()
 * expect a lowercase name. httpReasonPhrase() supplies the text of a response's status line.
 */
#include "net/http_request.h"

namespace {

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(const QByteArray& text) {
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

// Visible ASCII only: no spaces, control bytes or bytes above 0x7E.
bool isValidTarget(const QByteArray& target) {
    if (target.isEmpty())
        return false;
    // Only a path starting with '/' or the single asterisk is accepted, so absolute URLs are
    // refused.
    if (target != "*" && !target.startsWith('/'))
        return false;
    for (char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F)
            return false;
    }
    return true;
}

// Allows tab and bytes from 0x80 up; other control bytes and DEL reject the value.
bool isValidFieldValue(const QByteArray& value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

} // namespace

// The first match wins among duplicate headers, and a missing header and an empty one both return
// an empty value.
QByteArray HttpRequest::header(const QByteArray& lowerName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerName)
            return value;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& lowerName) const {
    for (const auto& entry : headers)
        if (entry.first == lowerName)
            return true;
    return false;
}

// Returns the head's length including its blank line, or -1 while more bytes are needed. "A\n\nB"
// gives 3 and "A\r\n\r\nB" gives 5, so "B" is left out either way.
qsizetype HttpRequest::headLength(const QByteArray& buffer) {
    // The head ends with an empty line: LF followed by LF or by CR LF.
    qsizetype from = 0;
    while (true) {
        const qsizetype lf = buffer.indexOf('\n', from);
        if (lf < 0)
            return -1;
        if (lf + 1 < buffer.size() && buffer[lf + 1] == '\n')
            return lf + 2;
        if (lf + 2 < buffer.size() && buffer[lf + 1] == '\r' && buffer[lf + 2] == '\n')
            return lf + 3;
        if (lf + 2 >= buffer.size() && lf + 1 < buffer.size() && buffer[lf + 1] == '\r')
            return -1; // "\n\r" at the very end: wait for the rest
        from = lf + 1;
    }
}

std::optional<HttpRequest> HttpRequest::parse(const QByteArray& head) {
    // Splits on LF and chops one trailing CR per line; any other CR or a NUL rejects the head.
    QList<QByteArray> lines = head.split('\n');
    for (auto& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains('\r') || line.contains('\0'))
            return std::nullopt;
    }
    // Empty lines before the request line are tolerated.
    qsizetype index = 0;
    while (index < lines.size() && lines[index].isEmpty())
        ++index;
    if (index >= lines.size())
        return std::nullopt;

    HttpRequest request;
    // Parts must be separated by single spaces: "GET  / HTTP/1.1" splits into four parts and is
    // rejected.
    const QList<QByteArray> parts = lines[index].split(' ');
    if (parts.size() != 3)
        return std::nullopt;
    request.method = parts[0];
    request.target = parts[1];
    request.version = parts[2];
    if (!isToken(request.method) || !isValidTarget(request.target))
        return std::nullopt;
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0")
        return std::nullopt;
    // "/a?b=1" gives path "/a" and query "b=1"; "/a?" gives an empty query.
    const qsizetype question = request.target.indexOf('?');
    request.path = question < 0 ? request.target : request.target.left(question);
    request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);

    bool ended = false;
    for (++index; index < lines.size(); ++index) {
        const QByteArray& line = lines[index];
        // A head from headLength() ends in an empty line, and splitting on its last LF adds one
        // more empty piece. Empty lines are therefore expected at the end, but a non-empty line
        // after one rejects the head.
        if (line.isEmpty()) {
            ended = true;
            continue;
        }
        if (ended)
            return std::nullopt; // bytes after the blank line are not part of a head
        if (line.startsWith(' ') || line.startsWith('\t'))
            return std::nullopt; // obsolete line folding
        const qsizetype colon = line.indexOf(':');
        // A missing colon or an empty name (colon first) rejects the line.
        if (colon <= 0)
            return std::nullopt;
        const QByteArray name = line.left(colon);
        if (!isToken(name))
            return std::nullopt;
        // The value is trimmed of surrounding whitespace and may be empty.
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isValidFieldValue(value))
            return std::nullopt;
        request.headers.append({name.toLower(), value});
    }

    // HTTP/1.1 needs exactly one Host header, while HTTP/1.0 needs none.
    if (request.version == "HTTP/1.1") {
        int hosts = 0;
        for (const auto& entry : request.headers)
            if (entry.first == "host")
                ++hosts;
        if (hosts != 1)
            return std::nullopt;
    }
    return request;
}

// Codes not listed get the generic phrase "Status".
QByteArray httpReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}
