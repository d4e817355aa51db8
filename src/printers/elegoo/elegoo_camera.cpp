/*
 * Streams MJPEG frames from an Elegoo printer over plain HTTP, for live viewers and for single
 * captures. Each Connection owns its own network client, request and frame splitter, and reports
 * frames and at most one end to its handlers. liveFrames builds a shared stream. The stream's
 * first listen opens one Connection, and that Connection is dropped from the event loop when the
 * last viewer leaves or it ends. _endLive then closes the stream, so the next call builds a fresh
 * one. captureFrame takes the next frame from a running live connection that has viewers;
 * otherwise it opens a short-lived Connection of its own.
 */
#include "printers/elegoo/elegoo_camera.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/app_logger.h"
#include "core/one_shot.h"
#include "core/roredi_error.h"
#include "printers/elegoo/elegoo_http_client.h"
#include "printers/elegoo/elegoo_jpeg_splitter.h"

// One MJPEG connection: its own network client (so closing it closes the printer's socket), the
// reply and the frame splitter. Handlers get frames, the end (with an error or none) once.
struct ElegooCamera::Connection {
    QNetworkAccessManager* network = nullptr;
    QPointer<QNetworkReply> reply;
    ElegooJpegSplitter splitter;
    Timer headDeadline;
    // Set by the first end. After it, further frames and ends are dropped.
    bool ended = false;

    Connection(const QUrl& url, Duration openLimit, std::function<void(const QByteArray&)> onFrame,
               std::function<void(std::optional<QString>)> onEnd) {
        network = new QNetworkAccessManager();
        // No proxy, so the request goes straight to the printer's LAN address.
        network->setProxy(QNetworkProxy::NoProxy);
        // Redirects are not followed: a 3xx reply reaches the status check below and ends the
        // connection as an HTTP error.
        network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        QNetworkRequest request(url);
        reply = network->get(request);
        QNetworkReply* r = reply;
        // Ends at most once. It clears the head deadline so the deadline cannot fire after a
        // normal end, then hands the error (or none) to onEnd.
        auto end = [this, onEnd](std::optional<QString> error) {
            if (ended)
                return;
            ended = true;
            headDeadline.reset();
            onEnd(std::move(error));
        };
        // Fires only if no response head arrives in time. The count is divided by 1000 for the
        // message, so the default 10000 reads "no answer within 10 s".
        headDeadline = appClock().singleShot(openLimit, [this, end, openLimit] {
            end(QStringLiteral("no answer within %1 s").arg(openLimit.count() / 1000));
        });
        // The head has arrived, so the open deadline no longer applies. Any status other than 200
        // ends the connection, including 0 when no status was parsed.
        QObject::connect(r, &QNetworkReply::metaDataChanged, r, [this, r, end] {
            headDeadline.reset();
            const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status != 200)
                end(QStringLiteral("MJPEG stream returned HTTP %1").arg(status));
        });
        // Each chunk goes to the splitter, which calls back once for each complete JPEG it has
        // found. Frames found after the end are not delivered.
        QObject::connect(r, &QNetworkReply::readyRead, r, [this, r, onFrame] {
            if (ended)
                return;
            const QByteArray bytes = r->readAll();
            splitter.feed(bytes, [this, &onFrame](const QByteArray& frame) {
                if (!ended)
                    onFrame(frame);
            });
        });
        // A cancelled reply counts as a normal end, so an abort is not reported as a failure.
        QObject::connect(r, &QNetworkReply::finished, r, [r, end] {
            if (r->error() != QNetworkReply::NoError && r->error() != QNetworkReply::OperationCanceledError)
                end(r->errorString());
            else
                end(std::nullopt);
        });
    }

    // Signals are cut before the abort so nothing the abort emits can reach handlers that capture
    // this dying object. The manager is deleted from the event loop rather than right here.
    ~Connection() {
        if (reply) {
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            reply->abort();
        }
        network->deleteLater();
    }
};

ElegooCamera::ElegooCamera(QString host, quint16 port, QString path, std::function<QString()> label,
                           Timing timing)
    : _host(std::move(host)), _port(port), _path(std::move(path)), _label_(std::move(label)),
      _timing(timing) {}

// The connection goes first so no frame or end arrives mid-teardown. The stream's hooks capture
// this, so they are cleared before close; viewers still see the stream close.
ElegooCamera::~ElegooCamera() {
    _liveConnection.reset();
    if (_live) {
        _live->setOnListen({});
        _live->setOnCancel({});
        _live->close();
    }
}

QString ElegooCamera::_label() const {
    return _label_ ? _label_() : _host;
}

bool ElegooCamera::liveConnectionOpen() const {
    return _liveConnection != nullptr;
}

// --- live stream --------------------------------------------------------------------------------

std::shared_ptr<JpegFrameStream> ElegooCamera::liveFrames() {
    // A stream that is still open is shared. Once _endLive has closed it, a new one is built.
    if (_live && !_live->isClosed())
        return _live;
    _live = JpegFrameStream::create();
    _live->setOnListen([this] { _openLive(); });
    _live->setOnCancel([this] {
        // The last viewer may leave from inside a frame handler: close from the event loop, unless
        // a viewer came back meanwhile.
        auto alive = _lifetime.guard();
        // The guard stops the queued call from touching a camera destroyed before it runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive] {
                if (alive && !(_live && _live->hasSubscribers()))
                    _liveConnection.reset();
            },
            Qt::QueuedConnection);
    });
    return _live;
}

void ElegooCamera::_openLive() {
    // Keeps one connection at a time: a further listen while one is open does nothing.
    if (_liveConnection)
        return;
    // Weak, so the frame handler does not keep an abandoned stream alive. Frames for a stream that
    // is gone are dropped.
    std::weak_ptr<JpegFrameStream> weak = _live;
    const QUrl url = ElegooHttpClient::url(_host, _port, _path);
    _liveConnection = std::make_unique<Connection>(
        url, _timing.open,
        [weak](const QByteArray& frame) {
            if (auto stream = weak.lock())
                stream->addFrame(frame);
        },
        [this](std::optional<QString> error) {
            // From inside the connection's own handlers: end it from the event loop.
            auto alive = _lifetime.guard();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [this, alive, error] {
                    if (alive)
                        _endLive(error);
                },
                Qt::QueuedConnection);
        });
}

// The connection is reset first. The stream is then detached from _live so the next liveFrames
// builds a new one. Its hooks are cleared before close so closing cannot queue a cancel or reopen.
// An error is logged and delivered to viewers before the close.
void ElegooCamera::_endLive(const std::optional<QString>& error) {
    _liveConnection.reset();
    std::shared_ptr<JpegFrameStream> stream = std::exchange(_live, nullptr);
    if (!stream)
        return;
    stream->setOnListen({});
    stream->setOnCancel({});
    if (error) {
        appLog().warn(QStringLiteral("Elegoo camera %1 live view failed: %2").arg(_label(), *error));
        stream->addError(*error);
    }
    stream->close();
}

// --- single frames ------------------------------------------------------------------------------

QCoro::Task<std::optional<QByteArray>> ElegooCamera::captureFrame() {
    // Borrowing needs both an open connection and at least one viewer; otherwise the capture opens
    // its own connection.
    if (_live && _liveConnection && _live->hasSubscribers())
        co_return co_await _frameFromLive(_live);
    co_return co_await _captureOwn();
}

namespace {

using FrameOutcome = OneShot<std::optional<QByteArray>>;

// The frame `outcome` gives within `limit`; none when it fails or times out (logged as a warning).
QCoro::Task<std::optional<QByteArray>> awaitFrame(std::shared_ptr<FrameOutcome> outcome, Duration limit,
                                                  QString label) {
    // The timeout message gives the limit in whole seconds, so 25000 reads "no frame within 25 s".
    // Any failure becomes a warning with the camera's label and an empty result.
    try {
        co_return co_await outcome->wait(limit,
                                         QStringLiteral("no frame within %1 s").arg(limit.count() / 1000));
    } catch (const std::exception& e) {
        appLog().warn(QStringLiteral("Elegoo camera %1 capture failed: %2").arg(label, errorText(e)));
    }
    co_return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<QByteArray>> ElegooCamera::_frameFromLive(std::shared_ptr<JpegFrameStream> stream) {
    const QString label = _label();
    auto outcome = std::make_shared<FrameOutcome>();
    // The next frame completes the outcome, a stream error fails it, and the stream's end gives no
    // frame.
    JpegFrameStream::Subscription subscription = stream->subscribe(
        [outcome](const QByteArray& frame) { outcome->complete(frame); },
        [outcome](const QString& error) { outcome->fail(std::make_exception_ptr(RorediError(error))); },
        [outcome] { outcome->complete(std::nullopt); });
    const std::optional<QByteArray> frame = co_await awaitFrame(outcome, _timing.frame, label);
    // Cancelled as soon as the wait is over, so this capture stops counting as a live viewer.
    subscription.cancel();
    co_return frame;
}

QCoro::Task<std::optional<QByteArray>> ElegooCamera::_captureOwn() {
    const QString label = _label();
    auto outcome = std::make_shared<FrameOutcome>();
    // A connection only for this capture. An end with an error fails the outcome; an end without
    // one yields no frame.
    auto connection = std::make_unique<Connection>(
        ElegooHttpClient::url(_host, _port, _path), _timing.open,
        [outcome](const QByteArray& frame) { outcome->complete(frame); },
        [outcome](std::optional<QString> error) {
            if (error)
                outcome->fail(std::make_exception_ptr(RorediError(*error)));
            else
                outcome->complete(std::nullopt);
        });
    const std::optional<QByteArray> frame = co_await awaitFrame(outcome, _timing.frame, label);
    // Dropping it aborts the request, so the printer's stream connection is freed right after the
    // first frame or the timeout.
    connection.reset();
    co_return frame;
}
