#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <memory>
#include <optional>

#include "core/one_shot.h"
#include "net/http_response_parser.h"

class SocketWatch;

// One TCP connection of HttpClient, driven by the event loop through a SocketWatch: connects
// without blocking, writes one request, reads its answer, and may then carry the next one.
// Single-use per exchange: exchange() starts one, and its outcome settles exactly once (the
// answer, or an HttpClientError). Time limits are the caller's: it closes the connection when
// its deadline passes.
//
// Fresh -> Connecting -> Sending -> Receiving -> Idle (the answer kept the connection) -> Sending
// ... ; any failure, an answer that does not keep the connection, or close() -> Closed.
class HttpClientConnection {
public:
    enum class State { Fresh, Connecting, Sending, Receiving, Idle, Closed };

    HttpClientConnection(QHostAddress address, quint16 port);
    ~HttpClientConnection();
    HttpClientConnection(const HttpClientConnection&) = delete;
    HttpClientConnection& operator=(const HttpClientConnection&) = delete;

    // Sends `request` (a whole serialised request) and reads the answer under `limits`. Only
    // while Fresh or Idle.
    OneShot<HttpClientResponse> exchange(QByteArray request, HttpResponseParser::Limits limits,
                                         bool headRequest);

    State state() const { return _state; }
    // Exchanges begun on this connection (1 during the first).
    int exchanges() const { return _exchanges; }
    // Whether any byte of the current exchange's answer arrived.
    bool answerStarted() const { return _parser && _parser->receivedAny(); }

    // For an Idle connection: true when the server has not closed it (nor sent anything
    // unasked) since its last answer. A connection that fails the check is closed.
    bool stillOpen();

    // Ends the connection; a running exchange fails with Cancelled and `reason`.
    void close(const QString& reason = QStringLiteral("the connection was closed"));

private:
    void startConnect();
    void onReadable();
    void onWritable();
    void writeSome();
    void fail(HttpClientError::Kind kind, const QString& text);
    void release();

    QHostAddress _address;
    quint16 _port;
    State _state = State::Fresh;
    int _fd = -1;
    std::unique_ptr<SocketWatch> _watch;
    QByteArray _request;
    qsizetype _written = 0;
    std::optional<HttpResponseParser> _parser;
    OneShot<HttpClientResponse> _outcome;
    int _exchanges = 0;
};
