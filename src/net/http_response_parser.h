#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

#include "net/http_client_error.h"

// One HTTP answer as HttpClient hands it over.
struct HttpClientResponse {
    int statusCode = 0;
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case, values trimmed, in order
    QByteArray body;

    // The first value of the header `name` (lower case); empty when missing.
    QByteArray header(QByteArrayView name) const;
};

// How much of an answer HttpResponseParser takes.
struct HttpResponseLimits {
    qsizetype maxHead = 64 * 1024;
    qsizetype maxBody = 16 * 1024 * 1024;
};

// Reads one HTTP/1.x answer from the bytes of a connection, as they arrive in any pieces.
//
// The body is framed by Content-Length, by chunks (Transfer-Encoding: chunked; extensions and
// trailers are read and dropped), or by the end of the connection when the answer has neither;
// HEAD answers and 1xx, 204 and 304 answers have none. Interim 1xx answers (100 Continue) are
// skipped. The head (status line, header lines, later the trailers) may take at most
// `Limits::maxHead` bytes and the body `Limits::maxBody`; an answer over a limit fails as
// TooLarge as soon as that is known (an announced Content-Length over the limit at once), so
// nothing larger is ever buffered. Malformed heads, chunk sizes and framing fail as Protocol,
// an end of the connection before the answer is complete as Closed. A failed or complete
// parser ignores later bytes.
class HttpResponseParser {
public:
    using Limits = HttpResponseLimits;
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done, Failed };

    explicit HttpResponseParser(Limits limits = {}, bool headRequest = false);

    void feed(QByteArrayView bytes);
    // The peer ended the connection: completes an answer framed by the close, fails any other
    // unfinished one.
    void finish();

    State state() const { return _state; }
    bool isDone() const { return _state == State::Done; }
    bool isFailed() const { return _state == State::Failed; }
    // Whether any byte of the answer arrived.
    bool receivedAny() const { return _receivedAny; }
    HttpClientError::Kind failureKind() const { return _failureKind; }
    const QString& failure() const { return _failure; }

    // The connection may carry another request: the answer is complete and framed by its length
    // or its chunks, the server did not ask to close, and nothing followed the answer.
    bool keepsConnection() const;

    // The complete answer (valid once isDone()).
    HttpClientResponse takeResponse() { return std::move(_response); }

private:
    void parse();
    bool parseHead();
    bool parseChunkSize();
    bool parseTrailer();
    bool takeBody(qsizetype available);
    bool startBody();
    void fail(HttpClientError::Kind kind, QString text);
    void complete();
    // The next line in the buffer without its line end; nothing while incomplete.
    std::optional<QByteArrayView> nextLine(qsizetype maxLength, const char* what);

    Limits _limits;
    bool _headRequest;
    State _state = State::Head;
    QByteArray _buffer;
    qsizetype _pos = 0;
    qsizetype _headScanned = 0; // bytes of the buffer already searched for the end of the head
    qsizetype _trailerBytes = 0;
    qint64 _remaining = 0;
    bool _receivedAny = false;
    bool _http11 = true;
    bool _closeAfter = false;
    bool _surplus = false;
    HttpClientResponse _response;
    HttpClientError::Kind _failureKind = HttpClientError::Kind::Protocol;
    QString _failure;
};
