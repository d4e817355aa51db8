/*
 * Serves one camera's frames as a multipart MJPEG response to sockets taken over from HTTP
 * connections. attach registers a socket in _viewers, sends it the last frame and starts the
 * source. _startSource subscribes to the live stream and arms a watchdog; a stream error, a stream
 * end or a silent watchdog leads to _fallbackToPoll, whose periodic timer runs _tick to pull
 * single frames from _frameSource. Both paths store the frame in _lastFrame and pass it to
 * _offerFrame, which writes to idle viewers and marks busy ones pending so that _onBytesWritten
 * sends them _lastFrame once drained. The last viewer leaving tears the source down, and dispose
 * does so for good.
 */
#include "ostrel/lan_mjpeg_feed.h"

#include <QPointer>

#include "core/app_logger.h"
#include "core/roredi_error.h"
#include "core/task_runner.h"

namespace {

// Empty for exactly one and "s" otherwise, so 1 gives "client" and 2 gives "clients".
QString plural(qsizetype count) {
    return count == 1 ? QString() : QStringLiteral("s");
}

} // namespace

LanMjpegFeed::LanMjpegFeed(QString key, FrameSource frameSource, LiveStreamSource liveStream, int maxViewers,
                           QObject* parent)
    : QObject(parent), _key(std::move(key)), _frameSource(std::move(frameSource)),
      _liveStream(std::move(liveStream)), _maxViewers(maxViewers) {}

LanMjpegFeed::~LanMjpegFeed() {
    dispose();
}

HttpHeaders LanMjpegFeed::streamHeaders() {
    return {
        {"connection", "close"},
        {"cache-control", "no-cache, no-store, must-revalidate"},
        {"pragma", "no-cache"},
        {"Access-Control-Allow-Origin", "*"},
        {"content-type", QByteArray("multipart/x-mixed-replace; boundary=") + boundary},
    };
}

QByteArray LanMjpegFeed::partHeader(qsizetype length) {
    return QByteArray("--") + boundary +
           "\r\nContent-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n";
}

void LanMjpegFeed::attach(const HttpRequest& request, HttpConnection& connection) {
    Q_UNUSED(request);
    // Capacity is checked before taking the socket, so with _maxViewers 4 and four viewers
    // connected the fifth request gets a plain 503.
    if (_disposed || viewerCount() >= _maxViewers) {
        connection.respond(503);
        return;
    }
    QTcpSocket* socket = connection.takeOver(200, streamHeaders(), this);
    // When takeOver yields no socket, nothing is registered and the source is not started.
    if (!socket)
        return;
    auto viewer = std::make_unique<Viewer>();
    viewer->socket = socket;
    viewer->remote = socket->peerAddress().isNull() ? QStringLiteral("?") : socket->peerAddress().toString();
    // Anything the viewer sends is read and discarded so that it does not pile up in the socket's
    // read buffer.
    connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { _viewerGone(socket); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { _viewerGone(socket); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { _onBytesWritten(socket); });
    // Drains bytes that arrived before the readyRead connection existed.
    socket->readAll();

    // The reference stays valid after the move because the map owns the Viewer through a
    // unique_ptr, so its address does not change.
    Viewer& ref = *viewer;
    _viewers.emplace(socket, std::move(viewer));
    // A new viewer gets a picture at once instead of waiting for the next frame.
    if (_lastFrame)
        _write(ref, *_lastFrame); // a failure shows up as the socket's end
    // A failed first write or a peer that is already gone leaves the socket unconnected; it is
    // then removed quietly, without a log line and without starting the source.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        _viewers.erase(socket);
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
        return;
    }
    appLog().debug(QStringLiteral("LAN MJPEG viewer connected for %1 (%2 client%3) from %4")
                       .arg(_key)
                       .arg(viewerCount())
                       .arg(plural(viewerCount()))
                       .arg(ref.remote));
    // Returns early while a live subscription exists, so in poll mode, where the subscription was
    // dropped, each new viewer retries the live stream.
    _startSource();
}

void LanMjpegFeed::_viewerGone(QTcpSocket* socket) {
    // disconnected and errorOccurred can both fire for one socket, so a socket that has already
    // been removed is ignored.
    if (!_viewers.count(socket))
        return;
    _removeViewer(socket, QStringLiteral("LAN MJPEG viewer left %1 (%2 remain)"));
}

void LanMjpegFeed::_dropViewer(QTcpSocket* socket) {
    if (!_viewers.count(socket))
        return;
    _removeViewer(socket, QStringLiteral("LAN MJPEG viewer dropped %1 (%2 remain)"));
}

void LanMjpegFeed::_removeViewer(QTcpSocket* socket, const QString& logLine) {
    // Erasing first and disconnecting from this before abort keeps abort's own disconnected signal
    // from re-entering _viewerGone. deleteLater is used because this can run inside one of the
    // socket's signals.
    _viewers.erase(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    appLog().debug(logLine.arg(_key).arg(viewerCount()));
    if (_viewers.empty())
        _teardownSource();
}

// Starts the live stream. In poll mode a new viewer gives the live stream another try (the camera
// may be back); the grabs go on until it delivers its first frame.
void LanMjpegFeed::_startSource() {
    if (_disposed || _liveSubscription)
        return;
    // Reset so that the watchdog judges only this subscription.
    _liveFrameSeen = false;
    std::shared_ptr<JpegFrameStream> stream = _liveStream ? _liveStream() : nullptr;
    // Without a factory, or when it yields nothing, an empty stream is subscribed so that the same
    // callbacks decide the fallback.
    if (!stream)
        stream = JpegFrameStream::empty();
    // Holds the stream for as long as the subscription lasts.
    _liveStreamRef = stream;
    // The QPointer makes callbacks that arrive after the feed is destroyed do nothing.
    QPointer<LanMjpegFeed> self(this);
    _liveSubscription = stream->subscribe(
        [self](const QByteArray& jpeg) {
            if (self)
                self->_onLiveFrame(jpeg);
        },
        [self](const QString&) {
            if (self)
                self->_fallbackToPoll(QStringLiteral("stream error"));
        },
        [self] {
            if (!self)
                return;
            // A stream that ends with no viewers left does not start polling, but the subscription
            // is dropped in either case so that a later _startSource can subscribe again.
            if (!self->_viewers.empty())
                self->_fallbackToPoll(QStringLiteral("stream ended"));
            self->_liveSubscription.reset();
            self->_liveStreamRef.reset();
        });
    // After liveWatchdog passes with no live frame while viewers remain, the feed switches to
    // polling.
    _liveWatchdog = appClock().singleShot(liveWatchdog, [this] {
        _liveWatchdog.reset();
        if (!_liveFrameSeen && !_viewers.empty())
            _fallbackToPoll(QStringLiteral("no stream frame in 15s"));
    });
}

void LanMjpegFeed::_onLiveFrame(const QByteArray& jpeg) {
    if (_disposed)
        return;
    _liveFrameSeen = true;
    _pollTimer.reset(); // the live stream is back: no more grabs
    _emptyTicks = 0;
    _lastFrame = jpeg;
    _offerFrame(jpeg);
}

void LanMjpegFeed::_fallbackToPoll(const QString& reason) {
    // Cancelled first so that the watchdog cannot trigger a second fallback.
    _liveWatchdog.reset();
    if (_liveSubscription) {
        appLog().camera(
            QStringLiteral("LAN MJPEG %1: %2 — falling back to snapshot polling").arg(_key, reason));
        // Cancelling inside one of the stream's own callbacks is allowed.
        _liveSubscription->cancel();
        _liveSubscription.reset();
        _liveStreamRef.reset();
    }
    // At most one poll timer, and none once the feed is disposed or has no viewers.
    if (!_disposed && !_viewers.empty() && !_pollTimer)
        _pollTimer =
            appClock().periodic(pollInterval, [this] { spawn(_tick(), QStringLiteral("LAN MJPEG grab")); });
}

void LanMjpegFeed::_teardownSource() {
    _liveWatchdog.reset();
    if (_liveSubscription) {
        _liveSubscription->cancel();
        _liveSubscription.reset();
    }
    _liveStreamRef.reset();
    _pollTimer.reset();
}

QCoro::Task<void> LanMjpegFeed::_tick() {
    // _ticking keeps grabs from overlapping when a grab takes longer than pollInterval; a tick
    // that finds one running simply returns.
    if (_disposed || _ticking || _viewers.empty())
        co_return;
    QPointer<LanMjpegFeed> self(this);
    _ticking = true;
    std::optional<QByteArray> frame;
    QString failure;
    try {
        frame = co_await _frameSource();
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // The feed may be destroyed during the await, so no member is touched after that.
    if (!self)
        co_return;
    // Cleared before the failure and empty checks so that a failed grab does not block later
    // ticks.
    _ticking = false;
    if (!failure.isNull()) {
        appLog().camera(QStringLiteral("LAN MJPEG capture failed for %1: %2").arg(_key, failure));
        co_return;
    }
    if (frame && !frame->isEmpty()) {
        // Viewers may have left, or the feed may have been disposed, while the grab was running.
        if (_viewers.empty() || _disposed)
            co_return;
        _emptyTicks = 0;
        _lastFrame = *frame;
        _offerFrame(*frame);
        co_return;
    }
    ++_emptyTicks;
    // Logs the 1st, 30th, 60th and later empty grabs, which is about every 30 seconds at a
    // one-second interval.
    if (_emptyTicks == 1 || _emptyTicks % 30 == 0)
        appLog().debug(QStringLiteral("LAN MJPEG no JPEG from printer for %1 (emptyTicks=%2)")
                           .arg(_key)
                           .arg(_emptyTicks));
}

void LanMjpegFeed::_offerFrame(const QByteArray& jpeg) {
    if (jpeg.isEmpty() || _viewers.empty())
        return;
    int written = 0;
    // Failed sockets are dropped after the loop because _dropViewer erases from _viewers, which
    // would break the iteration.
    std::vector<QTcpSocket*> failed;
    for (auto& [socket, viewer] : _viewers) {
        if (viewer->writing) {
            viewer->pending = true; // it takes the newest frame once it has drained
            continue;
        }
        if (_write(*viewer, jpeg))
            ++written;
        else
            failed.push_back(socket);
    }
    for (QTcpSocket* socket : failed)
        _dropViewer(socket);
    const Duration now = appClock().monotonic();
    // The first written frame is always logged; later ones only once more than sentLogInterval has
    // passed since the last log line.
    if (written > 0 && (!_lastSentLogAt || now - *_lastSentLogAt > sentLogInterval)) {
        _lastSentLogAt = now;
        appLog().debug(QStringLiteral("LAN MJPEG frame sent for %1 (%2B, %3 client%4)")
                           .arg(_key)
                           .arg(jpeg.size())
                           .arg(written)
                           .arg(plural(written)));
    }
}

bool LanMjpegFeed::_write(Viewer& viewer, const QByteArray& jpeg) {
    QTcpSocket* socket = viewer.socket;
    if (socket->state() != QAbstractSocket::ConnectedState)
        return false;
    // One multipart part is the boundary header carrying the length, then the JPEG, then CRLF.
    if (socket->write(partHeader(jpeg.size())) < 0 || socket->write(jpeg) < 0 || socket->write("\r\n", 2) < 0)
        return false;
    viewer.writing = true;
    viewer.pending = false;
    // If bytesWritten does not report a drained buffer within flushLimit, the viewer is dropped; a
    // new timer replaces the previous one.
    viewer.flushDeadline = appClock().singleShot(flushLimit, [this, socket] { _dropViewer(socket); });
    return true;
}

void LanMjpegFeed::_onBytesWritten(QTcpSocket* socket) {
    auto it = _viewers.find(socket);
    // Partial drains are ignored, and only an empty write buffer ends the writing state.
    if (it == _viewers.end() || socket->bytesToWrite() > 0)
        return;
    Viewer& viewer = *it->second;
    viewer.writing = false;
    viewer.flushDeadline.reset();
    // A pending viewer gets only the newest frame; the frames it missed are skipped.
    if (viewer.pending && _lastFrame) {
        if (!_write(viewer, *_lastFrame))
            _dropViewer(socket);
    }
}

void LanMjpegFeed::dispose() {
    // Also called from the destructor, so a second call must do nothing.
    if (_disposed)
        return;
    _disposed = true;
    _teardownSource();
    // Moved out and then cleared, because a moved-from map is left in an unspecified state. Each
    // socket is disconnected from this before abort, so no removal path runs during the loop.
    auto viewers = std::move(_viewers);
    _viewers.clear();
    for (auto& [socket, viewer] : viewers) {
        viewer->flushDeadline.reset();
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
}
