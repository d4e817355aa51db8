#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"

// Turns a stream of repeated successes and failures into few lines: one when the operation
// starts failing, one when the reason changes, one on recovery, and a summary every ten minutes.
class OutcomeLog {
public:
    using Sink = std::function<void(const QString&)>;
    using Prefix = std::function<QString()>;

    static constexpr Duration summaryInterval = std::chrono::minutes(10);

    OutcomeLog(Sink sink, Prefix prefix, QString subject, Sink emitProblem = {}, Sink emitRecovery = {});

    void ok(qint64 bytes, Duration duration);
    void fail(const QString& reason, const QString& detail = QString());
    void note(const QString& text);

    static QString formatDuration(Duration duration);

private:
    // Counts keyed by text, in the order the keys were first added.
    class CountMap {
    public:
        void add(const QString& key);
        int total() const;
        bool empty() const { return _items.empty(); }
        void clear() { _items.clear(); }
        QString describe() const;
        const std::vector<std::pair<QString, int>>& items() const { return _items; }

    private:
        std::vector<std::pair<QString, int>> _items;
    };

    // `now` is a Clock::monotonic() reading: every span here is measured, never wall time.
    void startWindowIfNeeded(Duration now);
    void checkSummary(Duration now);
    QString head() const;

    Sink _emit;
    Prefix _prefix;
    QString _subject;
    Sink _emitProblem;
    Sink _emitRecovery;

    std::optional<Duration> _lastSuccess;
    std::optional<Duration> _failingSince;
    QString _currentReason;
    CountMap _outageReasons;

    std::optional<Duration> _windowStart;
    qint64 _okCount = 0;
    qint64 _failCount = 0;
    CountMap _windowReasons;
    qint64 _totalMs = 0;
    qint64 _timedCount = 0;
    qint64 _maxMs = 0;
    qint64 _totalBytes = 0;
    qint64 _sizedCount = 0;
    CountMap _notes;
};
