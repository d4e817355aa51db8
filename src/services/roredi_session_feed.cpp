// The printer's feed on the LAN MJPEG server.
#include "services/roredi_session.h"

#include "ostrel/lan_mjpeg_server.h"

#include <QFile>

QCoro::Task<std::optional<QByteArray>> RorediSession::_feedFrame() {
    if (!_adapter)
        co_return std::nullopt;
    // Nothing of the session is touched after the capture.
    const auto path = co_await _adapter->captureCameraFrame();
    if (!path)
        co_return std::nullopt;
    QFile file(*path);
    std::optional<QByteArray> bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    file.close();
    QFile::remove(*path);
    co_return bytes;
}

QCoro::Task<void> RorediSession::_syncLanMjpegFeed(bool resyncHello) {
    if (_stopped || !_mjpegServer) {
        _removeLanMjpegFeed();
        co_return;
    }
    const QString serial = _config.cloudSerial.value_or(QString()).trimmed();
    const bool wantsFeed =
        _config.type == PrinterType::bambu ||
        (_config.type == PrinterType::elegoo && _config.elegooProtocol == ElegooProtocol::cc2);
    if (!wantsFeed || serial.isEmpty()) {
        _removeLanMjpegFeed();
        co_return;
    }
    const QStringList aliases{_config.lanSerial};
    // Registering again would replace the feed and cut its viewers: only a new key or new
    // aliases do that.
    if (_feedKey != serial || _feedAliases != aliases) {
        _removeLanMjpegFeed();
        _mjpegServer->registerFeed(
            serial, [this]() { return _feedFrame(); }, aliases,
            [this]() -> std::shared_ptr<JpegFrameStream> {
                auto stream = _adapter ? _adapter->liveCameraStream() : nullptr;
                return stream ? stream : JpegFrameStream::empty();
            });
        _feedKey = serial;
        _feedAliases = aliases;
    }
    if (resyncHello && isCloudConnected())
        co_await _client->resyncCamUrl();
}

void RorediSession::_removeLanMjpegFeed() {
    if (_feedKey && _mjpegServer)
        _mjpegServer->unregisterFeed(*_feedKey);
    _feedKey.reset();
    _feedAliases.clear();
}
