#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <utility>

#include "net/rtsp_challenge_responder.h"
#include "net/rtsp_stream_splitter.h"

// The RTSP conversation of one proxied camera connection, without sockets. What the local client
// (ffmpeg) sends goes in through fromClient(), what the printer sends through fromPrinter(); the
// bytes to forward come out of takeToPrinter() and takeToClient().
//
// The client's first request must name the proxy's address and a live one-time token
// ("rtsp://127.0.0.1:<local port>/<token>/…"); `claimToken` decides and uses the token up.
// Without one the connection is refused: the client gets a 403 answer and the printer is never
// contacted. Every request line (whole messages, however the bytes were cut) is rewritten to the
// printer's own rtsps URL, token removed. The printer's authentication challenge never reaches
// the client: the relay answers it with user "bblp" and the access code, resends the request and
// adds the credentials to every later request. Everything else passes byte for byte.
class BambuRtspRelay {
public:
    struct Target {
        QString host;
        int port = 322;
        quint16 localPort = 0;
        QByteArray accessCode;
    };
    enum class State { AwaitingToken, Open, Refused };

    BambuRtspRelay(Target target, std::function<bool(const QByteArray& token)> claimToken);

    // Raise RorediError when the peer does not speak RTSP.
    void fromClient(const QByteArray& bytes);
    void fromPrinter(const QByteArray& bytes);
    QByteArray takeToPrinter() { return std::exchange(_toPrinter, {}); }
    QByteArray takeToClient() { return std::exchange(_toClient, {}); }

    State state() const { return _state; }
    // Some request line was rewritten to the printer's URL.
    bool rewroteRequest() const { return _rewrote; }
    // The printer turned down the access code (the client got its 401 answer).
    bool authenticationRefused() const { return _authRefused; }

    // The token of a request URL on the proxy ("rtsp://[user@]127.0.0.1:<port>/<token>/…"), or
    // empty when the URL names something else.
    static QByteArray tokenOf(const QByteArray& url, quint16 localPort);
    // Replaces every "rtsp://[user info@]127.0.0.1:<local port>/<token>" in `line` by
    // "rtsps://[user info@]<host>:<port>"; URLs of other hosts, ports or tokens stay.
    static QByteArray rewriteRequestLine(const QByteArray& line, quint16 localPort, const QByteArray& token,
                                         const QString& host, int port);

private:
    struct Outstanding {
        QByteArray method;
        QByteArray url;
        QByteArray head; // the rewritten request without credentials
        bool retried = false;
    };

    void _clientMessage(const QByteArray& bytes);
    void _printerMessage(const QByteArray& bytes);
    QByteArray _withAuthorization(const Outstanding& request);

    Target _target;
    std::function<bool(const QByteArray&)> _claimToken;
    RtspStreamSplitter _clientSplitter;
    RtspStreamSplitter _printerSplitter;
    RtspChallengeResponder _responder;
    std::map<QByteArray, Outstanding> _outstanding; // by CSeq
    QByteArray _token;
    QByteArray _toPrinter;
    QByteArray _toClient;
    State _state = State::AwaitingToken;
    bool _rewrote = false;
    bool _authRefused = false;
};
