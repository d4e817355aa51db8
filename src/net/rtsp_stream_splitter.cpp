/*
 * Splits an RTSP byte stream into whole units using one growing buffer and a read offset. add()
 * appends the new bytes and looks at the byte at the offset to choose the unit kind. It returns
 * each complete unit and moves past it, then stops at the first incomplete unit, which waits for
 * more bytes. Consumed bytes are removed from the front only now and then, so most calls do not
 * shift the buffer.
 */
#include "net/rtsp_stream_splitter.h"

#include "core/roredi_error.h"

namespace {

// The Content-Length of a head (its bytes up to the empty line), 0 when absent; -1 when invalid.
qsizetype contentLength(QByteArrayView head) {
    qsizetype at = 0;
    while (at < head.size()) {
        qsizetype end = head.indexOf('\n', at);
        if (end < 0)
            end = head.size();
        const QByteArrayView line = head.sliced(at, end - at);
        at = end + 1;
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon (the start line, the empty last line) and other headers are
        // skipped. Names are trimmed, which also drops the carriage return, and compared without
        // regard to case.
        if (colon < 0 || line.first(colon).trimmed().compare("Content-Length", Qt::CaseInsensitive) != 0)
            continue;
        bool ok = false;
        const qsizetype value = line.sliced(colon + 1).trimmed().toLongLong(&ok);
        // The first matching header decides; a value that is not a number or is negative gives -1,
        // which add() rejects.
        return ok && value >= 0 ? value : -1;
    }
    return 0;
}

} // namespace

std::vector<RtspStreamSplitter::Unit> RtspStreamSplitter::add(const QByteArray& bytes) {
    _buffer.append(bytes);
    std::vector<Unit> units;
    for (;;) {
        const qsizetype available = _buffer.size() - _offset;
        if (available <= 0)
            break;
        const char* data = _buffer.constData() + _offset;
        // A unit starting with '$' is an interleaved packet; anything else is read as the start of
        // a text message.
        if (data[0] == '$') {
            if (available < 4)
                break;
            // Bytes 2 and 3 are the big-endian payload length; byte 1, the channel, stays inside
            // the unit. For 0x01 0x2C the payload is 300 bytes and the unit 304.
            const qsizetype length = (static_cast<uchar>(data[2]) << 8) | static_cast<uchar>(data[3]);
            if (available < 4 + length)
                break;
            units.push_back({true, _buffer.mid(_offset, 4 + length)});
            _offset += 4 + length;
            continue;
        }
        const qsizetype headEnd = _buffer.indexOf("\r\n\r\n", _offset);
        if (headEnd < 0) {
            // With no empty line yet, more than maxHead waiting bytes can never become a valid
            // head, so this fails without waiting for more.
            if (available > _maxHead)
                throw RorediError(QStringLiteral("RTSP message head longer than %1 bytes").arg(_maxHead));
            break;
        }
        // The head length includes the four terminator bytes, so a 120-byte head with
        // Content-Length 30 needs 150 available bytes.
        const qsizetype headLength = headEnd + 4 - _offset;
        if (headLength > _maxHead)
            throw RorediError(QStringLiteral("RTSP message head longer than %1 bytes").arg(_maxHead));
        const qsizetype body = contentLength(QByteArrayView(data, headLength));
        if (body < 0 || body > _maxBody)
            throw RorediError(QStringLiteral("RTSP message with an invalid body length"));
        if (available < headLength + body)
            break;
        units.push_back({false, _buffer.mid(_offset, headLength + body)});
        _offset += headLength + body;
    }
    // Compacts only when everything was consumed or more than 64 KiB of consumed bytes sit in
    // front, which keeps the removal rare.
    if (_offset > 0 && (_offset == _buffer.size() || _offset > 64 * 1024)) {
        _buffer.remove(0, _offset);
        _offset = 0;
    }
    return units;
}
