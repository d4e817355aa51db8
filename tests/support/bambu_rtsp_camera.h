#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

#include "core/json.h"

// A Bambu printer's RTSPS camera for tests: GStreamer's RTSP server (tests/peers/bambu-rtsp,
// user "bblp" and the access code, a test pattern as H.264 at /streaming/live/1) listening on a
// free port of the printer's loopback address, behind socat's TLS on the printer's port 322.
// Everything stops when the object goes.
class BambuRtspCamera {
public:
    struct Options {
        QString accessCode = QStringLiteral("12345678");
        // Empty: a free 127.x.y.z address of its own.
        QString address;
        quint16 port = 322;
        // "digest" or "basic".
        QString auth = QStringLiteral("digest");
        int width = 320;
        int height = 240;
        int fps = 10;
    };

    explicit BambuRtspCamera(Options options);
    ~BambuRtspCamera();
    BambuRtspCamera(const BambuRtspCamera&) = delete;
    BambuRtspCamera& operator=(const BambuRtspCamera&) = delete;

    // Starts both and waits until the TLS port accepts connections; raises std::runtime_error.
    void start();
    void stop();
    // Ends only the TLS front: the camera port closes, open connections drop.
    void closePort();
    // Starts the TLS front again after closePort().
    void openPort();

    QString address() const { return _options.address; }
    quint16 port() const { return _options.port; }
    // The requests the RTSP server received so far: {"method", "uri", "authorized"}.
    QList<Json> requests();
    // What both processes wrote to standard error.
    QString errors();

    qint64 serverPid() const { return _server ? _server->processId() : 0; }

private:
    void _startTls();
    void _readServer();

    Options _options;
    QTemporaryDir _dir;
    quint16 _innerPort = 0;
    std::unique_ptr<QProcess> _server;
    std::unique_ptr<QProcess> _tls;
    QByteArray _lines;
    QList<Json> _requests;
    bool _ready = false;
    QByteArray _errors;
};
