#pragma once

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

// The reading half of a test peer's stdin/stdout line protocol: splits what the peer writes into
// JSON lines, keeps its acknowledgements ({"type":"ack","id":N}) apart from its other records, and
// waits for the acknowledgement of one command. Lines that are not JSON objects are passed over.
class JsonLineReader {
public:
    // `ackIdKey`: the key under which a command carries the id its acknowledgement echoes.
    explicit JsonLineReader(std::string ackIdKey) : _ackIdKey(std::move(ackIdKey)) {}

    // Takes the next bytes the peer wrote. Each complete line goes to `control` first, which
    // returns true for a line it took for itself (a readiness line); the others are kept.
    void feed(const QByteArray& bytes, const std::function<bool(const Json&)>& control);

    // Gives `cmd` the next command id and returns it.
    int stamp(Json& cmd);
    // Processes Qt events until the acknowledgement of command `id` arrives and hands it over;
    // none after `timeoutMs`.
    std::optional<Json> waitForAck(int id, int timeoutMs);

    QList<Json>& records() { return _records; }
    const QList<Json>& records() const { return _records; }
    // Processes Qt events until a record matches; false after `timeoutMs`.
    bool waitForRecord(const std::function<bool(const Json&)>& match, int timeoutMs) const;

private:
    std::string _ackIdKey;
    QByteArray _buffer;
    int _nextId = 1;
    QList<Json> _records;
    QList<Json> _acks;
};
