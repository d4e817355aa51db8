/*
 * Implements the socket-free RTSP relay. Client bytes are split into messages and interleaved
 * frames, the first request's token is checked through `claimToken`, and each request line is
 * rewritten for the printer before it is queued. Requests are remembered by CSeq, so a 401 from
 * the printer can be answered once by resending the stored head with credentials from the
 * challenge responder. Printer messages that are not settled that way, and every interleaved frame
 * from the printer, are queued for the client; the take functions hand both queues to the socket
 * layer.
 */
#include "printers/bambu/bambu_rtsp_relay.h"

#include <QRegularExpression>

#include "core/roredi_error.h"
#include "net/rtsp_message.h"

namespace {

// "rtsp://", optional user information and "@", "127.0.0.1:<port>/".
QString proxyUrlPattern(quint16 localPort) {
    // Group 1 captures the user information without its '@', so a rewrite can carry it over.
    return QStringLiteral("rtsp://(?:([^/\\s@]+)@)?127\\.0\\.0\\.1:%1/").arg(localPort);
}

} // namespace

BambuRtspRelay::BambuRtspRelay(Target target, std::function<bool(const QByteArray&)> claimToken)
    : _target(std::move(target)), _claimToken(std::move(claimToken)), _responder("bblp", _target.accessCode) {
}

QByteArray BambuRtspRelay::tokenOf(const QByteArray& url, quint16 localPort) {
    // Anchored at the start; the token is 32 lowercase hex digits followed by '/' or the end of
    // the URL, so a different port or a 31-digit token gives an empty result.
    const QRegularExpression re(QStringLiteral("^") + proxyUrlPattern(localPort) +
                                QStringLiteral("([0-9a-f]{32})(?:/|$)"));
    const QRegularExpressionMatch match = re.match(QString::fromLatin1(url));
    // Group 2 is the token, since group 1 is the optional user information.
    return match.hasMatch() ? match.captured(2).toLatin1() : QByteArray();
}

QByteArray BambuRtspRelay::rewriteRequestLine(const QByteArray& line, quint16 localPort,
                                              const QByteArray& token, const QString& host, int port) {
    // Without a token nothing can match, so the line passes unchanged.
    if (token.isEmpty())
        return line;
    const QRegularExpression re(proxyUrlPattern(localPort) +
                                QRegularExpression::escape(QString::fromLatin1(token)) +
                                QStringLiteral("(?=/|\\s|$)"));
    QString text = QString::fromLatin1(line);
    QString out;
    qsizetype from = 0;
    // Text between matches is copied unchanged and each match is replaced, so other URLs in the
    // line stay as they were.
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += text.mid(from, match.capturedStart() - from);
        out += QStringLiteral("rtsps://");
        if (match.capturedLength(1) > 0)
            out += match.captured(1) + QLatin1Char('@');
        out += host + QLatin1Char(':') + QString::number(port);
        from = match.capturedEnd();
    }
    out += text.mid(from);
    return out.toLatin1();
}

void BambuRtspRelay::fromClient(const QByteArray& bytes) {
    // Once refused, every later client byte is dropped.
    if (_state == State::Refused)
        return;
    for (RtspStreamSplitter::Unit& unit : _clientSplitter.add(bytes)) {
        // A refusal earlier in the same chunk stops processing of the rest of it.
        if (_state == State::Refused)
            return;
        if (unit.interleaved) {
            // Interleaved frames sent before the token check passes are dropped.
            if (_state == State::Open)
                _toPrinter += unit.bytes; // RTCP of an authorised session
            continue;
        }
        _clientMessage(unit.bytes);
    }
}

void BambuRtspRelay::_clientMessage(const QByteArray& bytes) {
    const std::optional<RtspMessage> message = RtspMessage::parse(bytes);
    // The exception ends the session in the connection that owns this relay.
    if (!message)
        throw RorediError(QStringLiteral("malformed RTSP request from the local client"));
    const QByteArray cseq = message->header("CSeq").value_or(QByteArray());
    if (_state == State::AwaitingToken) {
        const QByteArray token = tokenOf(message->requestUrl(), _target.localPort);
        // A response, a URL without the token, or a token that `claimToken` rejects refuses the
        // connection; the 403 repeats the request's CSeq.
        if (message->isResponse() || token.isEmpty() || !_claimToken(token)) {
            _state = State::Refused;
            _toClient += "RTSP/1.0 403 Forbidden\r\nCSeq: " + cseq + "\r\nContent-Length: 0\r\n\r\n";
            return;
        }
        _token = token;
        _state = State::Open;
    }
    // Once open, responses from the client pass to the printer untouched.
    if (message->isResponse()) {
        _toPrinter += bytes; // answers to the printer's own requests
        return;
    }
    const qsizetype lineEnd = bytes.indexOf("\r\n");
    const QByteArray line =
        rewriteRequestLine(bytes.left(lineEnd), _target.localPort, _token, _target.host, _target.port);
    // Latches true once any rewritten line names the printer's rtsps address.
    _rewrote = _rewrote || line.contains("rtsps://" + _target.host.toLatin1() + ':');
    Outstanding request;
    request.method = message->method();
    // The URL is read from the rewritten line, so credentials are computed for the printer's URL
    // and not the proxy's.
    request.url = RtspMessage{line, {}, {}}.requestUrl();
    request.head = line + bytes.mid(lineEnd);
    // After the responder has accepted a challenge, every later request carries credentials from
    // the start.
    const QByteArray out = _responder.ready() ? _withAuthorization(request) : request.head;
    // A request without a CSeq is not remembered, so a 401 for it cannot be retried and goes to
    // the client.
    if (!cseq.isEmpty())
        _outstanding[cseq] = std::move(request);
    _toPrinter += out;
}

QByteArray BambuRtspRelay::_withAuthorization(const Outstanding& request) {
    const qsizetype lineEnd = request.head.indexOf("\r\n");
    // The header goes right after the request line; the stored head stays without credentials, so
    // a retry computes them afresh.
    return request.head.left(lineEnd + 2) +
           "Authorization: " + _responder.authorization(request.method, request.url) + "\r\n" +
           request.head.mid(lineEnd + 2);
}

void BambuRtspRelay::fromPrinter(const QByteArray& bytes) {
    // Nothing from the printer is used before the token check has opened the session.
    if (_state != State::Open)
        return;
    for (RtspStreamSplitter::Unit& unit : _printerSplitter.add(bytes)) {
        if (unit.interleaved)
            _toClient += unit.bytes;
        else
            _printerMessage(unit.bytes);
    }
}

void BambuRtspRelay::_printerMessage(const QByteArray& bytes) {
    const std::optional<RtspMessage> message = RtspMessage::parse(bytes);
    if (!message)
        throw RorediError(QStringLiteral("malformed RTSP message from the printer"));
    // The printer's own requests pass to the client; the client's answers come back through
    // _clientMessage.
    if (!message->isResponse()) {
        _toClient += bytes;
        return;
    }
    const QByteArray cseq = message->header("CSeq").value_or(QByteArray());
    auto it = _outstanding.find(cseq);
    // A request is retried at most once, and only when the responder accepts the challenge; that
    // 401 never reaches the client.
    if (message->statusCode() == 401 && it != _outstanding.end() && !it->second.retried &&
        _responder.accept(message->headerValues("WWW-Authenticate"))) {
        it->second.retried = true;
        _toPrinter += _withAuthorization(it->second);
        return;
    }
    // A 401 that is not retried, because it is a repeat, has no stored request or carries a
    // challenge the responder refuses, goes to the client and marks authentication as refused.
    if (message->statusCode() == 401)
        _authRefused = true;
    if (it != _outstanding.end())
        _outstanding.erase(it);
    _toClient += bytes;
}
