#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "net/http_connection.h"
#include "printers/jpeg_frame_stream.h"

// One printer's camera as served by LanMjpegServer: frames come from the driver's live stream
// or, failing that, from one grab per second, and every frame goes to every connected viewer.
// A viewer arriving while the feed polls gives the live stream another try; polling stops once
// it delivers a frame.
//
// Pacing is per viewer and the newest frame wins: a viewer still writing out an earlier frame
// gets only the newest one once its socket has drained, so a slow viewer never holds back the
// others and nothing queues up. A viewer that needs more than five seconds to take one frame is
// dropped.
class LanMjpegFeed : public QObject {
    Q_OBJECT
public:
    using FrameSource = std::function<QCoro::Task<std::optional<QByteArray>>()>;
    using LiveStreamSource = std::function<std::shared_ptr<JpegFrameStream>()>;

    static constexpr const char* boundary = "ostrelbridgeframe";
    static constexpr Duration liveWatchdog = Duration(15000);
    static constexpr Duration pollInterval = Duration(1000);
    static constexpr Duration flushLimit = Duration(5000);
    // At most one "frame sent" line per feed in this time.
    static constexpr Duration sentLogInterval = Duration(60000);

    LanMjpegFeed(QString key, FrameSource frameSource, LiveStreamSource liveStream, int maxViewers,
                 QObject* parent = nullptr);
    ~LanMjpegFeed() override;

    const QString& key() const { return _key; }
    bool disposed() const { return _disposed; }
    int viewerCount() const { return static_cast<int>(_viewers.size()); }
    bool liveSubscribed() const { return _liveSubscription.has_value(); }
    bool polling() const { return _pollTimer != nullptr; }
    const std::optional<QByteArray>& lastFrame() const { return _lastFrame; }

    // Serves a GET for this feed: 503 when disposed or full, else the stream.
    void attach(const HttpRequest& request, HttpConnection& connection);
    // Closes every viewer and stops the source for good.
    void dispose();

    static HttpHeaders streamHeaders();
    static QByteArray partHeader(qsizetype length);

private:
    struct Viewer {
        QTcpSocket* socket = nullptr;
        QString remote;
        bool writing = false; // a frame is still in the socket's buffer
        bool pending = false; // a newer frame arrived meanwhile
        Timer flushDeadline;
    };

    void _startSource();
    void _teardownSource();
    void _fallbackToPoll(const QString& reason);
    void _onLiveFrame(const QByteArray& jpeg);
    QCoro::Task<void> _tick();
    void _offerFrame(const QByteArray& jpeg);
    bool _write(Viewer& viewer, const QByteArray& jpeg);
    void _onBytesWritten(QTcpSocket* socket);
    void _viewerGone(QTcpSocket* socket);
    void _dropViewer(QTcpSocket* socket);
    void _removeViewer(QTcpSocket* socket, const QString& logLine);

    QString _key;
    FrameSource _frameSource;
    LiveStreamSource _liveStream;
    int _maxViewers;
    std::map<QTcpSocket*, std::unique_ptr<Viewer>> _viewers;
    std::optional<QByteArray> _lastFrame;
    std::shared_ptr<JpegFrameStream> _liveStreamRef;
    std::optional<JpegFrameStream::Subscription> _liveSubscription;
    Timer _liveWatchdog;
    bool _liveFrameSeen = false;
    Timer _pollTimer;
    bool _ticking = false;
    int _emptyTicks = 0;
    std::optional<Duration> _lastSentLogAt; // Clock::monotonic()
    bool _disposed = false;
};
