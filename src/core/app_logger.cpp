#include "core/app_logger.h"

#include "core/clock.h"

#include <QDateTime>

#include <cstdio>

AppLogger& AppLogger::instance() {
    static AppLogger* logger = new AppLogger; // lives for the whole process
    return *logger;
}

bool AppLogger::isUserVisibleTag(const QString& tag) {
    static const QStringList visible = {QStringLiteral("INFO"),  QStringLiteral("WARN"),
                                        QStringLiteral("ERROR"), QStringLiteral("UPLOAD"),
                                        QStringLiteral("PRINT"), QStringLiteral("EVENT")};
    return visible.contains(tag);
}

void AppLogger::appendStamp(QString& line) {
    // Local time as "yyyy-MM-ddTHH:mm:ss.zzz". The date and time up to the second are formatted
    // once per second: a local-time conversion costs a time-zone check on every call, and many
    // lines share a second. The UTC offset only changes on whole seconds, so the cache is exact.
    const qint64 ms = appClock().epochMs();
    const qint64 second = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    if (second != _stampSecond || _stampPrefix.isEmpty()) {
        _stampSecond = second;
        _stampPrefix =
            QDateTime::fromMSecsSinceEpoch(second * 1000).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss."));
    }
    const int milli = int(ms - second * 1000);
    line += _stampPrefix;
    line += QLatin1Char(char('0' + milli / 100));
    line += QLatin1Char(char('0' + milli / 10 % 10));
    line += QLatin1Char(char('0' + milli % 10));
}

void AppLogger::log(const QString& tag, const QString& message) {
    QString line;
    line.reserve(24 + 4 + tag.size() + message.size());
    appendStamp(line);
    line += QLatin1String(" [");
    line += tag;
    line += QLatin1String("] ");
    line += message;
    if (_console) {
        const QByteArray bytes = line.toUtf8();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    _entries.push_back(line);
    while (_entries.size() > maxEntries)
        _entries.pop_front();
    if (isUserVisibleTag(tag)) {
        _uiEntries.push_back(line);
        while (_uiEntries.size() > maxUiEntries)
            _uiEntries.pop_front();
        emit uiEntriesChanged();
    }
}

QStringList AppLogger::entries() const {
    return QStringList(_entries.begin(), _entries.end());
}

QStringList AppLogger::uiEntries() const {
    return QStringList(_uiEntries.begin(), _uiEntries.end());
}

void AppLogger::clear() {
    _entries.clear();
    _uiEntries.clear();
}
