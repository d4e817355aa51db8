#pragma once

#include <QByteArray>
#include <QString>

#include <deque>
#include <optional>

#include "core/roredi_error.h"

// One FTP reply: its three-digit code and its text (the first line; for a multi-line reply "\n"
// and every further line, the closing one included).
struct FtpReply {
    int code = 0;
    QString text;

    bool isPositive() const { return code >= 200 && code < 300; }
};

// A reply line that is not an FTP reply (no three-digit code at its start), or a PASV reply
// without the six numbers of an address and port.
class FtpFormatError : public RorediError {
public:
    using RorediError::RorediError;
};

// Turns the bytes of an FTP control connection into replies. Lines end at "\n" (a "\r" before it
// is dropped) and are decoded as UTF-8, malformed bytes replaced. A reply code is read only from
// the start of a line: three digits followed by a space, a "-" or the end of the line; anything
// else is "bad FTP reply: <line>". A line of the form "<code>-…" opens a multi-line reply that
// ends with the first line starting "<code> ".
class FtpReplyReader {
public:
    // Adds received bytes; raises FtpFormatError at the first line that is not a reply.
    void feed(const QByteArray& bytes);
    // The oldest complete reply, if any.
    std::optional<FtpReply> take();
    // A partial line or an unfinished multi-line reply is waiting for more bytes.
    bool hasPartial() const { return !_partial.isEmpty() || _open.has_value(); }

    // The code at the start of `line` (see above), or none.
    static std::optional<int> codeAt(const QString& line);

private:
    void addLine(const QString& line);

    QByteArray _partial;
    std::optional<FtpReply> _open;
    std::deque<FtpReply> _ready;
};
