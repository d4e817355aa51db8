#include "core/app_logger.h"

#include "core/clock.h"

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

void AppLogger::log(const QString& tag, const QString& message) {
    // The clock has millisecond resolution, so the optional microsecond digits never appear.
    const QString stamp = appClock().now().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    const QString line = stamp + QStringLiteral(" [") + tag + QStringLiteral("] ") + message;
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
