#pragma once

#include <QString>
#include <QStringDecoder>

#include <memory>
#include <string>

#include "core/json.h"

// Builds the text of a Socket.IO EVENT packet with one JSON argument, `42["event",payload]`, in
// buffers that are reused from frame to frame: no copy of the payload, no temporary strings. The
// returned text stays valid until the next frame() on the same thread; the caller hands it to
// the socket at once. JSON as dumpJson writes it (invalid UTF-8 inside strings is replaced).
class EventFrameWriter {
public:
    // The writer of the calling thread.
    static EventFrameWriter& instance();

    const QString& frame(const QString& event, const Json& payload);

    EventFrameWriter();
    ~EventFrameWriter();
    EventFrameWriter(const EventFrameWriter&) = delete;
    EventFrameWriter& operator=(const EventFrameWriter&) = delete;

private:
    void appendEventName(const QString& event);

    std::string _utf8;
    std::unique_ptr<nlohmann::detail::serializer<Json>> _json; // writes into _utf8
    QStringDecoder _decoder{QStringDecoder::Utf8, QStringConverter::Flag::Stateless};
    QString _text;
};
