#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>

// The one application log. Every line goes to standard output and to the ring of recent lines;
// lines of the user-visible tags also go to a second ring that the window shows, and only those
// notify observers.
class AppLogger : public QObject {
    Q_OBJECT
public:
    static constexpr int maxEntries = 800;
    static constexpr int maxUiEntries = 600;

    static AppLogger& instance();

    void debug(const QString& message) { log(QStringLiteral("DEBUG"), message); }
    void info(const QString& message) { log(QStringLiteral("INFO"), message); }
    void warn(const QString& message) { log(QStringLiteral("WARN"), message); }
    void error(const QString& message) { log(QStringLiteral("ERROR"), message); }
    void event(const QString& message) { log(QStringLiteral("EVENT"), message); }
    void upload(const QString& message) { log(QStringLiteral("UPLOAD"), message); }
    void cloudPrint(const QString& message) { log(QStringLiteral("PRINT"), message); }
    void camera(const QString& message) { log(QStringLiteral("CAM"), message); }
    void mqtt(const QString& message) { log(QStringLiteral("MQTT"), message); }

    void log(const QString& tag, const QString& message);

    // Copies, oldest line first.
    QStringList entries() const;
    QStringList uiEntries() const;

    static bool isUserVisibleTag(const QString& tag);

    // Standard output is on by default; tests may silence it.
    void setConsoleEnabled(bool enabled) { _console = enabled; }
    // Forgets every line (tests).
    void clear();

signals:
    void uiEntriesChanged();

private:
    AppLogger() = default;
    void appendStamp(QString& line);

    qint64 _stampSecond = 0;
    QString _stampPrefix; // "yyyy-MM-ddTHH:mm:ss." of _stampSecond, local time
    std::deque<QString> _entries;
    std::deque<QString> _uiEntries;
    bool _console = true;
};

inline AppLogger& appLog() {
    return AppLogger::instance();
}
