/*
 * Encodes multicast DNS queries and replies, and decodes received packets into questions and
 * records. A bounds-checked Reader walks the packet: each read reports failure instead of running
 * past the end, and its name() follows compression pointers only backwards. Writing goes through
 * putName, which writes uncompressed labels, and header(), which builds the 12-byte header with id
 * zero. parse checks size and section counts up front, then reads every section, and rejects the
 * whole packet at the first error.
 */
#include "net/dns_message.h"

#include <QtEndian>

namespace {

constexpr int maxNameLength = 255;
constexpr int maxLabels = 128;
constexpr int headerSize = 12;
// The smallest record: a one-byte root name, type, class, ttl and rdata length.
constexpr int minRecordSize = 11;
constexpr int minQuestionSize = 5;

// Holds a reference to the packet, which must outlive the Reader.
class Reader {
public:
    explicit Reader(const QByteArray& data) : _data(data) {}

    bool atEnd() const { return _pos >= _data.size(); }
    int pos() const { return _pos; }
    int remaining() const { return int(_data.size()) - _pos; }

    bool u8(quint8& out) {
        if (remaining() < 1)
            return false;
        // The position moves only when a read succeeds; a failed read leaves it unchanged.
        out = quint8(_data[_pos++]);
        return true;
    }
    bool u16(quint16& out) {
        if (remaining() < 2)
            return false;
        // Values are read in network (big-endian) order.
        out = qFromBigEndian<quint16>(_data.constData() + _pos);
        _pos += 2;
        return true;
    }
    bool u32(quint32& out) {
        if (remaining() < 4)
            return false;
        out = qFromBigEndian<quint32>(_data.constData() + _pos);
        _pos += 4;
        return true;
    }
    bool bytes(int count, QByteArray& out) {
        if (count < 0 || remaining() < count)
            return false;
        out = _data.mid(_pos, count);
        _pos += count;
        return true;
    }
    bool skip(int count) {
        if (count < 0 || remaining() < count)
            return false;
        _pos += count;
        return true;
    }

    // A possibly compressed name starting at the current position; the position moves past the
    // name's bytes at this place (not past the bytes a pointer led to).
    bool name(QString& out) {
        QByteArray text;
        int pos = _pos;
        // Every pointer must go strictly before the start of the labels that led to it.
        int floor = _pos;
        // After the first pointer, `_pos` is already settled and later pointers or the final zero
        // byte do not move it.
        bool jumped = false;
        int labels = 0;
        while (true) {
            if (pos >= _data.size())
                return false;
            const quint8 length = quint8(_data[pos]);
            if (length == 0) {
                // A name with no pointer ends right after its terminating zero byte.
                if (!jumped)
                    _pos = pos + 1;
                break;
            }
            // Top bits 11 mark a pointer with a 14-bit offset. For example, bytes C0 0C point to
            // offset 12, the first byte after the header.
            if ((length & 0xC0) == 0xC0) {
                if (pos + 1 >= _data.size())
                    return false;
                const int target = ((length & 0x3F) << 8) | quint8(_data[pos + 1]);
                // Each jump lowers `floor` to its target, so offsets strictly decrease and the
                // walk must end.
                if (target >= floor)
                    return false;
                // Only the first pointer moves the caller's position, to just past its two bytes.
                if (!jumped)
                    _pos = pos + 2;
                jumped = true;
                pos = target;
                floor = target;
                continue;
            }
            // Label lengths with top bits 01 or 10 are rejected, as are labels that would run past
            // the packet.
            if ((length & 0xC0) != 0 || pos + 1 + length > _data.size())
                return false;
            if (++labels > maxLabels)
                return false;
            if (!text.isEmpty())
                text += '.';
            text += _data.mid(pos + 1, length);
            // The 255-byte limit counts the joining dots as well.
            if (text.size() > maxNameLength)
                return false;
            pos += 1 + length;
        }
        out = QString::fromUtf8(text);
        return true;
    }

private:
    const QByteArray& _data;
    int _pos = 0;
};

void putU16(QByteArray& out, quint16 value) {
    char bytes[2];
    qToBigEndian(value, bytes);
    out.append(bytes, 2);
}

void putU32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToBigEndian(value, bytes);
    out.append(bytes, 4);
}

// Empty labels are skipped, so a trailing dot or a doubled dot does not produce an early
// zero-length label.
bool putName(QByteArray& out, const QString& name) {
    const QByteArray utf8 = name.toUtf8();
    // The limit is checked on the whole UTF-8 name before splitting, counting its dots.
    if (utf8.size() > maxNameLength)
        return false;
    for (const QByteArray& label : utf8.split('.')) {
        if (label.isEmpty())
            continue;
        if (label.size() > 63)
            return false;
        out.append(char(label.size()));
        out.append(label);
    }
    out.append('\0');
    return true;
}

// The id and the authority and additional counts are always zero.
QByteArray header(quint16 flags, int questions, int answers) {
    QByteArray out;
    putU16(out, 0);
    putU16(out, flags);
    putU16(out, quint16(questions));
    putU16(out, quint16(answers));
    putU16(out, 0);
    putU16(out, 0);
    return out;
}

bool readRecordData(Reader& reader, DnsRecord& record, int dataLength) {
    // `end` lets the name-based types check that they used exactly dataLength bytes.
    const int end = reader.pos() + dataLength;
    switch (DnsType(record.type)) {
    case DnsType::a: {
        quint32 ip = 0;
        // An A record must carry exactly four bytes.
        if (dataLength != 4 || !reader.u32(ip))
            return false;
        record.address = QHostAddress(ip);
        return true;
    }
    case DnsType::ptr:
        // A compressed target may point elsewhere; only the bytes at this place count toward the
        // data length.
        return reader.name(record.target) && reader.pos() == end;
    case DnsType::srv:
        return reader.u16(record.priority) && reader.u16(record.weight) && reader.u16(record.port) &&
               reader.name(record.target) && reader.pos() == end;
    case DnsType::txt:
        while (reader.pos() < end) {
            quint8 length = 0;
            QByteArray text;
            // Every TXT string must fit within the record's own data.
            if (!reader.u8(length) || reader.pos() + length > end || !reader.bytes(length, text))
                return false;
            record.texts.append(text);
        }
        return true;
    case DnsType::any:
        break;
    }
    // Types not handled above, `any` included, are skipped by their data length.
    return reader.skip(dataLength);
}

} // namespace

QByteArray DnsMessage::query(const QList<DnsQuestion>& questions) {
    QByteArray out = header(0, int(questions.size()), 0);
    for (const DnsQuestion& question : questions) {
        if (!putName(out, question.name))
            return {};
        putU16(out, question.type);
        // Class 1 (IN) for every question.
        putU16(out, 1);
    }
    return out;
}

QByteArray DnsMessage::reply(const QList<DnsRecord>& records) {
    // 0x8400 sets the response and authoritative-answer bits.
    QByteArray out = header(0x8400, 0, int(records.size()));
    for (const DnsRecord& record : records) {
        if (!putName(out, record.name))
            return {};
        putU16(out, record.type);
        putU16(out, 1);
        putU32(out, record.ttl);
        QByteArray data;
        switch (DnsType(record.type)) {
        case DnsType::a:
            putU32(data, record.address.toIPv4Address());
            break;
        case DnsType::ptr:
            if (!putName(data, record.target))
                return {};
            break;
        case DnsType::srv:
            putU16(data, record.priority);
            putU16(data, record.weight);
            putU16(data, record.port);
            if (!putName(data, record.target))
                return {};
            break;
        case DnsType::txt:
            for (const QByteArray& text : record.texts) {
                if (text.size() > 255)
                    return {};
                data.append(char(text.size()));
                data.append(text);
            }
            break;
        case DnsType::any:
            break;
        }
        // The data is built separately so its length can be written before it.
        putU16(out, quint16(data.size()));
        out.append(data);
    }
    return out;
}

std::optional<DnsMessage> DnsMessage::parse(const QByteArray& packet) {
    // Packets shorter than a header or longer than 9000 bytes are rejected before any read.
    if (packet.size() < headerSize || packet.size() > maxPacketSize)
        return std::nullopt;
    Reader reader(packet);
    DnsMessage message;
    quint16 flags = 0;
    quint16 counts[4] = {};
    // These header reads cannot fail, since the size check above guarantees 12 bytes.
    reader.u16(message.id);
    reader.u16(flags);
    for (quint16& count : counts)
        reader.u16(count);
    message.response = (flags & 0x8000) != 0;
    // Answer, authority and additional records all go into one list.
    const int recordCount = counts[1] + counts[2] + counts[3];
    // Rejects counts the packet cannot hold before looping. For example, 2 questions and 3 records
    // need at least 10 + 33 = 43 bytes after the header.
    if (counts[0] * minQuestionSize + recordCount * minRecordSize > reader.remaining())
        return std::nullopt;

    for (int i = 0; i < counts[0]; ++i) {
        DnsQuestion question;
        quint16 cls = 0;
        // The question class is read but not kept.
        if (!reader.name(question.name) || !reader.u16(question.type) || !reader.u16(cls))
            return std::nullopt;
        message.questions.append(question);
    }
    for (int i = 0; i < recordCount; ++i) {
        DnsRecord record;
        quint16 cls = 0;
        quint16 dataLength = 0;
        // dataLength is checked against the bytes left before the record data is read.
        if (!reader.name(record.name) || !reader.u16(record.type) || !reader.u16(cls) ||
            !reader.u32(record.ttl) || !reader.u16(dataLength) || dataLength > reader.remaining())
            return std::nullopt;
        if (!readRecordData(reader, record, dataLength))
            return std::nullopt;
        message.records.append(record);
    }
    return message;
}
