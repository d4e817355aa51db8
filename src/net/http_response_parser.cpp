/*
 * Implements HttpResponseParser as a state machine over an internal buffer and a read position
 * `_pos`. feed appends bytes and calls parse, which dispatches on `_state` until a step makes no
 * progress. parseHead reads the status line and headers, skipping interim 1xx heads, and startBody
 * picks the framing from them. takeBody, parseChunkSize, the ChunkEnd check and parseTrailer then
 * consume the body. complete and fail both empty the buffer, and finish settles an answer once the
 * connection ends.
 */
#include "net/http_response_parser.h"

#include <limits>

namespace {

// Longest chunk-size line accepted, extensions included, before the parser fails as Protocol.
constexpr qsizetype maxChunkLine = 1024;
constexpr int maxHeaderCount = 128;

// Letters, digits and the listed symbols only, so a name with a space, or a folded line starting
// with one, fails.
bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

// Whether the comma-separated header value holds `token` (case-insensitive).
bool hasToken(const QByteArray& value, QByteArrayView token) {
    // Each part is trimmed and compared whole, so "Keep-Alive, Upgrade" holds "keep-alive" but
    // "closed" does not hold "close".
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

// Compares bytes exactly, so `name` must be lower case to match the stored names; the first of
// repeated headers wins.
QByteArray HttpClientResponse::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return {};
}

HttpResponseParser::HttpResponseParser(Limits limits, bool headRequest)
    : _limits(limits), _headRequest(headRequest) {}

void HttpResponseParser::feed(QByteArrayView bytes) {
    if (bytes.isEmpty())
        return;
    _receivedAny = true;
    // Bytes after a complete answer are not parsed; they only mark the connection as unfit for
    // reuse.
    if (_state == State::Done) {
        _surplus = true;
        return;
    }
    if (_state == State::Failed)
        return;
    // A body of known length goes straight through without a copy into the buffer.
    if (_state == State::Body && _pos == _buffer.size()) {
        // With 10 bytes still owed and 25 arriving, 10 go to the body, the answer completes, and
        // the other 15 set `_surplus`.
        const qsizetype take = std::min<qint64>(bytes.size(), _remaining);
        _response.body.append(bytes.first(take));
        _remaining -= take;
        if (_remaining == 0)
            complete();
        if (take < bytes.size())
            _surplus = true;
        return;
    }
    // `_headScanned` indexes this buffer, so it must be reset whenever the buffer starts afresh.
    if (_pos > 0 && _pos == _buffer.size()) {
        _buffer.clear();
        _pos = 0;
        _headScanned = 0;
    }
    _buffer.append(bytes);
    parse();
}

// UntilClose is the only state where the end of the connection is the expected end of the body;
// any other unfinished state is a truncated answer.
void HttpResponseParser::finish() {
    switch (_state) {
    case State::UntilClose:
        complete();
        return;
    case State::Done:
    case State::Failed:
        return;
    default:
        fail(HttpClientError::Kind::Closed, _receivedAny
                                                ? QStringLiteral("the connection closed mid-answer")
                                                : QStringLiteral("the connection closed without an answer"));
    }
}

bool HttpResponseParser::keepsConnection() const {
    return _state == State::Done && !_closeAfter && !_surplus;
}

void HttpResponseParser::fail(HttpClientError::Kind kind, QString text) {
    _state = State::Failed;
    _failureKind = kind;
    _failure = std::move(text);
    _buffer.clear();
    _pos = 0;
}

// Bytes still unread here follow the answer, so they set `_surplus` before the buffer is cleared.
void HttpResponseParser::complete() {
    _state = State::Done;
    if (_pos < _buffer.size())
        _surplus = true;
    _buffer.clear();
    _pos = 0;
}

void HttpResponseParser::parse() {
    bool progress = true;
    // A step returns true only when it changed state and the next one may act on bytes already
    // buffered; false means it needs more bytes, completed or failed.
    while (progress) {
        switch (_state) {
        case State::Head:
            progress = parseHead();
            break;
        case State::Body:
            progress = takeBody(_buffer.size() - _pos);
            break;
        case State::ChunkSize:
            progress = parseChunkSize();
            break;
        case State::ChunkData:
            progress = takeBody(_buffer.size() - _pos);
            break;
        case State::ChunkEnd: {
            // After a chunk's data only its line end may follow: a limit of 2 lets "\r\n" through,
            // while extra data bytes make the line non-empty and fail.
            const auto line = nextLine(2, "chunk end");
            if (!line) {
                progress = false;
            } else if (!line->isEmpty()) {
                fail(HttpClientError::Kind::Protocol, QStringLiteral("a chunk is longer than its size"));
                progress = false;
            } else {
                _state = State::ChunkSize;
            }
            break;
        }
        case State::Trailer:
            progress = parseTrailer();
            break;
        case State::UntilClose:
            progress = takeBody(_buffer.size() - _pos);
            break;
        case State::Done:
            if (_pos < _buffer.size())
                _surplus = true;
            progress = false;
            break;
        case State::Failed:
            progress = false;
            break;
        }
    }
    if (_pos > 0 && _pos == _buffer.size()) {
        _buffer.clear();
        _pos = 0;
        _headScanned = 0;
    }
}

// Returns a view into `_buffer`, valid only until the buffer next changes; `_pos` moves past the
// '\n' and one trailing '\r' is dropped.
std::optional<QByteArrayView> HttpResponseParser::nextLine(qsizetype maxLength, const char* what) {
    const qsizetype end = _buffer.indexOf('\n', _pos);
    if (end < 0) {
        // Without a newline yet, up to maxLength + 1 bytes may wait, leaving room for the line's
        // '\r'.
        if (_buffer.size() - _pos > maxLength + 1)
            fail(HttpClientError::Kind::Protocol,
                 QStringLiteral("the %1 line is too long").arg(QLatin1String(what)));
        return std::nullopt;
    }
    QByteArrayView line(_buffer.constData() + _pos, end - _pos);
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.size() > maxLength) {
        fail(HttpClientError::Kind::Protocol,
             QStringLiteral("the %1 line is too long").arg(QLatin1String(what)));
        return std::nullopt;
    }
    _pos = end + 1;
    return line;
}

bool HttpResponseParser::parseHead() {
    // The head ends with an empty line; search only the bytes not searched before.
    const qsizetype from = std::max(_pos, _headScanned - 2);
    qsizetype end = -1;
    // A blank line is a '\n' preceded by "\n" or "\n\r" starting at or after `_pos`, so an empty
    // line at the very start of the head does not end it and later fails as having no status line.
    for (qsizetype i = _buffer.indexOf('\n', from); i >= 0; i = _buffer.indexOf('\n', i + 1)) {
        const bool blank = (i >= 1 && _buffer[i - 1] == '\n' && i - 1 >= _pos) ||
                           (i >= 2 && _buffer[i - 1] == '\r' && _buffer[i - 2] == '\n' && i - 2 >= _pos);
        if (blank) {
            end = i + 1;
            break;
        }
    }
    if (end < 0) {
        _headScanned = _buffer.size();
        // Without a blank line yet, more than maxHead pending bytes already prove the head too
        // large.
        if (_buffer.size() - _pos > _limits.maxHead)
            fail(HttpClientError::Kind::TooLarge,
                 QStringLiteral("the answer's head exceeds %1 bytes").arg(_limits.maxHead));
        return false;
    }
    // Checked again once the end is known, since one feed may bring a whole oversize head.
    if (end - _pos > _limits.maxHead) {
        fail(HttpClientError::Kind::TooLarge,
             QStringLiteral("the answer's head exceeds %1 bytes").arg(_limits.maxHead));
        return false;
    }
    const QByteArrayView head(_buffer.constData() + _pos, end - _pos);
    _pos = end;
    _headScanned = end;

    QList<QByteArrayView> lines;
    // The head ends with its blank line, so every line here has a '\n'; the loop stops at the
    // first empty line, the terminator.
    for (qsizetype start = 0; start < head.size();) {
        qsizetype nl = head.indexOf('\n', start);
        QByteArrayView line = head.sliced(start, nl - start);
        if (line.endsWith('\r'))
            line.chop(1);
        start = nl + 1;
        if (line.isEmpty())
            break;
        lines.append(line);
    }
    if (lines.isEmpty()) {
        fail(HttpClientError::Kind::Protocol, QStringLiteral("the answer has no status line"));
        return false;
    }
    // "HTTP/1.x 200 reason"
    const QByteArrayView status = lines.front();
    // For example "HTTP/1.1 404 Not Found" gives code 404 and reason "Not Found", while "HTTP/1.1
    // 404Not" fails because index 12 is not a space.
    const bool versionOk = status.size() >= 12 && status.startsWith("HTTP/1.") && status[7] >= '0' &&
                           status[7] <= '9' && status[8] == ' ' && (status.size() == 12 || status[12] == ' ');
    bool codeOk = versionOk;
    int code = 0;
    for (int i = 9; codeOk && i < 12; ++i) {
        codeOk = status[i] >= '0' && status[i] <= '9';
        code = code * 10 + (status[i] - '0');
    }
    if (!codeOk || code < 100) {
        fail(HttpClientError::Kind::Protocol, QStringLiteral("the status line is malformed"));
        return false;
    }
    if (lines.size() - 1 > maxHeaderCount) {
        fail(HttpClientError::Kind::TooLarge,
             QStringLiteral("the answer has over %1 header lines").arg(maxHeaderCount));
        return false;
    }
    HttpClientResponse response;
    response.statusCode = code;
    response.reason = status.size() > 13 ? status.sliced(13).toByteArray() : QByteArray();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // colon > 0 rejects a line without a colon (-1) or with an empty name (0); whitespace
        // before the colon fails as a non-token byte.
        bool ok = colon > 0;
        for (qsizetype k = 0; ok && k < colon; ++k)
            ok = isTokenChar(line[k]);
        for (qsizetype k = colon + 1; ok && k < line.size(); ++k)
            ok = line[k] != '\r' && line[k] != '\0';
        if (!ok) {
            fail(HttpClientError::Kind::Protocol, QStringLiteral("a header line is malformed"));
            return false;
        }
        response.headers.append(
            {line.first(colon).toByteArray().toLower(), line.sliced(colon + 1).trimmed().toByteArray()});
    }
    // A 1xx head is checked like any other but its headers are dropped; returning true makes parse
    // read the next head from the buffered bytes.
    if (code < 200) {
        if (code == 101) {
            fail(HttpClientError::Kind::Protocol, QStringLiteral("the server switched protocols"));
            return false;
        }
        return true; // an interim answer: the real one follows
    }
    // Any minor version digit other than 0 counts as HTTP/1.1 for connection handling.
    _http11 = status[7] != '0';
    _response = std::move(response);
    return startBody();
}

bool HttpResponseParser::startBody() {
    QByteArray connection, transfer;
    QList<QByteArray> lengths;
    // Repeated Connection and Transfer-Encoding values are joined with commas; every
    // Content-Length value is kept for the check below.
    for (const auto& [name, value] : _response.headers) {
        if (name == "connection")
            connection += ',' + value;
        else if (name == "transfer-encoding")
            transfer += (transfer.isEmpty() ? "" : ",") + value;
        else if (name == "content-length")
            lengths.append(value);
    }
    // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
    // "keep-alive".
    _closeAfter = _http11 ? hasToken(connection, "close") : !hasToken(connection, "keep-alive");
    const int code = _response.statusCode;
    // These answers have no body whatever their headers say; complete marks any bytes already
    // buffered as surplus.
    if (_headRequest || code == 204 || code == 304) {
        complete();
        return false;
    }
    if (!transfer.isEmpty()) {
        // The joined value must be exactly "chunked", so "gzip, chunked" fails.
        if (transfer.trimmed().compare("chunked", Qt::CaseInsensitive) != 0) {
            fail(HttpClientError::Kind::Protocol,
                 QStringLiteral("the answer uses an unsupported transfer coding"));
            return false;
        }
        if (!lengths.isEmpty())
            _closeAfter = true; // both framings: the connection cannot be trusted afterwards
        _state = State::ChunkSize;
        return true;
    }
    if (!lengths.isEmpty()) {
        qint64 length = -1;
        for (const QByteArray& text : lengths) {
            // At most 18 digits keeps each value within qint64; "5, 5" fails on its comma,
            // separate equal headers pass, differing ones fail.
            bool ok = !text.isEmpty() && text.size() <= 18;
            for (char c : text)
                ok = ok && c >= '0' && c <= '9';
            const qint64 value = ok ? text.toLongLong(&ok) : -1;
            if (!ok || (length >= 0 && value != length)) {
                fail(HttpClientError::Kind::Protocol,
                     QStringLiteral("the answer's Content-Length is malformed"));
                return false;
            }
            length = value;
        }
        if (length > _limits.maxBody) {
            fail(HttpClientError::Kind::TooLarge,
                 QStringLiteral("the answer's body exceeds %1 bytes").arg(_limits.maxBody));
            return false;
        }
        _remaining = length;
        if (length == 0) {
            complete();
            return false;
        }
        _response.body.reserve(length);
        _state = State::Body;
        return true;
    }
    // Neither framing: the body runs to the end of the connection, which then cannot be reused;
    // finish completes it.
    _closeAfter = true;
    _state = State::UntilClose;
    return true;
}

// For UntilClose every available byte is body and the result is always false; otherwise at most
// `_remaining` bytes are taken, and only a finished chunk returns true, moving on to ChunkEnd.
bool HttpResponseParser::takeBody(qsizetype available) {
    if (available <= 0)
        return false;
    if (_state == State::UntilClose) {
        if (_response.body.size() + available > _limits.maxBody) {
            fail(HttpClientError::Kind::TooLarge,
                 QStringLiteral("the answer's body exceeds %1 bytes").arg(_limits.maxBody));
            return false;
        }
        _response.body.append(QByteArrayView(_buffer.constData() + _pos, available));
        _pos += available;
        return false;
    }
    const qsizetype take = std::min<qint64>(available, _remaining);
    _response.body.append(QByteArrayView(_buffer.constData() + _pos, take));
    _pos += take;
    _remaining -= take;
    if (_remaining > 0)
        return false;
    if (_state == State::Body) {
        complete();
        return false;
    }
    _state = State::ChunkEnd;
    return true;
}

// Reads hex digits from the line's start: "1A;ext=x" gives 26 with the extension ignored, "0"
// starts the trailers, and no digit or other trailing text fails.
bool HttpResponseParser::parseChunkSize() {
    const auto line = nextLine(maxChunkLine, "chunk size");
    if (!line)
        return false;
    qsizetype digits = 0;
    qint64 size = 0;
    while (digits < line->size()) {
        const char c = (*line)[digits];
        int value = -1;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        if (value < 0)
            break;
        // Checking before the multiply keeps size * 16 + value within qint64; an over-long digit
        // run fails instead of wrapping.
        if (size > (std::numeric_limits<qint64>::max() >> 4)) {
            fail(HttpClientError::Kind::TooLarge,
                 QStringLiteral("the answer's body exceeds %1 bytes").arg(_limits.maxBody));
            return false;
        }
        size = size * 16 + value;
        ++digits;
    }
    const QByteArrayView rest = line->sliced(digits).trimmed();
    if (digits == 0 || (!rest.isEmpty() && !rest.startsWith(';'))) {
        fail(HttpClientError::Kind::Protocol, QStringLiteral("a chunk size is malformed"));
        return false;
    }
    if (size == 0) {
        _state = State::Trailer;
        return true;
    }
    // Bounds the total of all chunks: with maxBody 100 and 90 bytes read, a chunk of 11 fails.
    if (size > _limits.maxBody - _response.body.size()) {
        fail(HttpClientError::Kind::TooLarge,
             QStringLiteral("the answer's body exceeds %1 bytes").arg(_limits.maxBody));
        return false;
    }
    _remaining = size;
    _state = State::ChunkData;
    return true;
}

// Trailer lines are counted but neither checked nor kept; their total, line ends included, is
// bounded by maxHead, and the first empty line ends the answer.
bool HttpResponseParser::parseTrailer() {
    const qsizetype before = _pos;
    const auto line = nextLine(_limits.maxHead, "trailer");
    if (!line)
        return false;
    _trailerBytes += _pos - before;
    if (_trailerBytes > _limits.maxHead) {
        fail(HttpClientError::Kind::TooLarge,
             QStringLiteral("the answer's trailers exceed %1 bytes").arg(_limits.maxHead));
        return false;
    }
    if (line->isEmpty()) {
        complete();
        return false;
    }
    return true;
}
