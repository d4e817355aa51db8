#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/lifetime.h"
#include "printers/jpeg_frame_stream.h"

class QNetworkAccessManager;
class QNetworkReply;

// Reads an Elegoo printer's MJPEG stream (plain HTTP), for one frame or a live stream of frames.
//
// These printers serve few viewers (the Centauri Carbon 2 only one), so the camera keeps at most
// one stream connection of its own: every live viewer shares it, and a capture while it runs takes
// the next frame from it instead of opening a second one. The connection is opened when the first
// viewer arrives and closed when the last one leaves or the camera is destroyed.
class ElegooCamera {
public:
    struct Timing {
        // For the connection and the response head.
        Duration open = Duration(10000);
        // For the first complete frame of a capture.
        Duration frame = Duration(25000);
    };

    ElegooCamera(QString host, quint16 port, QString path, std::function<QString()> label, Timing timing);
    ElegooCamera(QString host, quint16 port, QString path, std::function<QString()> label)
        : ElegooCamera(std::move(host), port, std::move(path), std::move(label), Timing()) {}
    ~ElegooCamera();
    ElegooCamera(const ElegooCamera&) = delete;
    ElegooCamera& operator=(const ElegooCamera&) = delete;

    // The first complete frame, or none (failures are logged as warnings).
    QCoro::Task<std::optional<QByteArray>> captureFrame();
    // The live stream, shared by every viewer while it runs.
    std::shared_ptr<JpegFrameStream> liveFrames();

    bool liveConnectionOpen() const;

private:
    struct Connection;
    QCoro::Task<std::optional<QByteArray>> _frameFromLive(std::shared_ptr<JpegFrameStream> stream);
    QCoro::Task<std::optional<QByteArray>> _captureOwn();
    void _openLive();
    void _endLive(const std::optional<QString>& error);
    QString _label() const;

    QString _host;
    quint16 _port;
    QString _path;
    std::function<QString()> _label_;
    Timing _timing;
    std::shared_ptr<JpegFrameStream> _live;
    std::unique_ptr<Connection> _liveConnection;
    Lifetime _lifetime;
};
