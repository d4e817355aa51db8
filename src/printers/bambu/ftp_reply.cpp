/*
 * Splits control-connection bytes into lines and lines into FtpReply values. feed() buffers bytes,
 * cuts out complete lines and hands each to addLine(), which either extends an open multi-line
 * reply or starts a new one. Finished replies wait in _ready until take() returns them, oldest
 * first, and an incomplete tail stays in _partial across calls.
 */
#include "printers/bambu/ftp_reply.h"

std::optional<int> FtpReplyReader::codeAt(const QString& line) {
    if (line.size() < 3)
        return std::nullopt;
    int code = 0;
    for (int i = 0; i < 3; ++i) {
        const QChar c = line.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        code = code * 10 + (c.unicode() - u'0');
    }
    // "220" alone and "220 ok" pass; "220x" and "22" give none.
    if (line.size() > 3 && line.at(3) != QLatin1Char(' ') && line.at(3) != QLatin1Char('-'))
        return std::nullopt;
    return code;
}

void FtpReplyReader::feed(const QByteArray& bytes) {
    _partial += bytes;
    qsizetype start = 0;
    qsizetype nl;
    while ((nl = _partial.indexOf('\n', start)) >= 0) {
        qsizetype end = nl;
        // Only a "\r" directly before the "\n" is dropped.
        if (end > start && _partial.at(end - 1) == '\r')
            --end;
        const QString line = QString::fromUtf8(_partial.constData() + start, end - start);
        start = nl + 1;
        try {
            addLine(line);
        } catch (...) {
            // The lines already handled, the bad one included, are removed before rethrowing, so
            // the next feed() starts after the bad line.
            _partial.remove(0, start);
            throw;
        }
    }
    _partial.remove(0, start);
}

void FtpReplyReader::addLine(const QString& line) {
    if (_open) {
        _open->text += QLatin1Char('\n') + line;
        const std::optional<int> code = codeAt(line);
        // Inside a multi-line reply, other lines are plain text; only "<same code> " closes it.
        // "150-a" followed by "150 done" closes, while "226 x" is kept as text.
        if (code == _open->code && line.size() > 3 && line.at(3) == QLatin1Char(' ')) {
            _ready.push_back(std::move(*_open));
            _open.reset();
        }
        return;
    }
    const std::optional<int> code = codeAt(line);
    if (!code)
        throw FtpFormatError(QStringLiteral("bad FTP reply: ") + line);
    FtpReply reply{*code, line};
    if (line.size() > 3 && line.at(3) == QLatin1Char('-'))
        _open = std::move(reply);
    else
        _ready.push_back(std::move(reply));
}

std::optional<FtpReply> FtpReplyReader::take() {
    if (_ready.empty())
        return std::nullopt;
    FtpReply reply = std::move(_ready.front());
    _ready.pop_front();
    return reply;
}
