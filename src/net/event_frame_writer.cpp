#include "net/event_frame_writer.h"

#include <algorithm>

EventFrameWriter& EventFrameWriter::instance() {
    thread_local EventFrameWriter writer;
    return writer;
}

EventFrameWriter::EventFrameWriter()
    : _json(std::make_unique<nlohmann::detail::serializer<Json>>(
          nlohmann::detail::output_adapter<char, std::string>(_utf8), ' ', Json::error_handler_t::replace)) {}

EventFrameWriter::~EventFrameWriter() = default;

const QString& EventFrameWriter::frame(const QString& event, const Json& payload) {
    _utf8.clear();
    _utf8 += "42[";
    appendEventName(event);
    _utf8 += ',';
    _json->dump(payload, false, false, 0);
    _utf8 += ']';
    // UTF-16 never needs more code units than UTF-8 has bytes: decode into the kept buffer.
    _text.resize(qsizetype(_utf8.size()));
    QChar* end = _decoder.appendToBuffer(_text.data(), QByteArrayView(_utf8.data(), qsizetype(_utf8.size())));
    _text.truncate(qsizetype(end - _text.constData()));
    return _text;
}

void EventFrameWriter::appendEventName(const QString& event) {
    // Event names are plain words; anything else goes through the JSON string escaping.
    const bool plain = std::all_of(event.begin(), event.end(), [](QChar c) {
        return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-'));
    });
    if (!plain) {
        _json->dump(Json(toStd(event)), false, false, 0);
        return;
    }
    _utf8 += '"';
    for (QChar c : event)
        _utf8 += char(c.unicode());
    _utf8 += '"';
}
