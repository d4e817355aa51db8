/*
 * Buffers a peer's output, cuts it into newline-terminated JSON lines and sorts each line into
 * acknowledgements or records. stamp and waitForAck pair a command's id with its answer. The waits
 * keep the Qt event loop running, which lets feed go on receiving bytes meanwhile.
 */
#include "support/json_line_reader.h"

#include "support/coro_test.h"

void JsonLineReader::feed(const QByteArray& bytes, const std::function<bool(const Json&)>& control) {
    _buffer += bytes;
    for (;;) {
        const int nl = _buffer.indexOf('\n');
        if (nl < 0)
            break;
        const QByteArray line = _buffer.left(nl);
        _buffer.remove(0, nl + 1);
        Json record = parseJsonOrDiscarded(line);
        // Lines that do not parse, or parse to something other than an object, are dropped before
        // `control` sees them.
        if (!record.is_object() || control(record))
            continue;
        if (record.value("type", "") == "ack")
            _acks.append(std::move(record));
        else
            _records.append(std::move(record));
    }
}

int JsonLineReader::stamp(Json& cmd) {
    // Ids start at 1 and rise by one per command, so the third stamped command carries 3.
    const int id = _nextId++;
    cmd[_ackIdKey] = id;
    return id;
}

std::optional<Json> JsonLineReader::waitForAck(int id, int timeoutMs) {
    std::optional<Json> ack;
    waitUntil(
        [&] {
            for (qsizetype i = 0; !ack && i < _acks.size(); ++i)
                if (_acks[i].value("id", 0) == id)
                    ack = _acks.takeAt(i);
            return ack.has_value();
        },
        timeoutMs);
    return ack;
}

bool JsonLineReader::waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs) const {
    return waitUntil(
        [&] {
            for (const Json& r : _records)
                if (match(r))
                    return true;
            return false;
        },
        timeoutMs);
}
