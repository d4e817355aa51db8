/*
 * Turns success and failure reports into a few log lines: one when failures start, one when the
 * failure reason changes, one on recovery, and a summary once summaryInterval has passed since the
 * window began. Two sets of state run side by side. The window counters are reset by each summary.
 * The outage state (_failingSince, _currentReason, _outageReasons) is reset only by a success.
 * Times come from the app clock's monotonic reading.
 */
#include "core/outcome_log.h"

#include <cmath>

// An empty problem or recovery sink is replaced by the main sink, so those lines go there instead.
OutcomeLog::OutcomeLog(Sink sink, Prefix prefix, QString subject, Sink emitProblem, Sink emitRecovery)
    : _emit(std::move(sink)), _prefix(std::move(prefix)), _subject(std::move(subject)),
      _emitProblem(emitProblem ? std::move(emitProblem) : _emit),
      _emitRecovery(emitRecovery ? std::move(emitRecovery) : _emit) {}

void OutcomeLog::CountMap::add(const QString& key) {
    // A linear search keeps insertion order, so describe() and the notes list show keys in the
    // order they first appeared.
    for (auto& [k, count] : _items) {
        if (k == key) {
            ++count;
            return;
        }
    }
    _items.emplace_back(key, 1);
}

int OutcomeLog::CountMap::total() const {
    int sum = 0;
    for (const auto& item : _items)
        sum += item.second;
    return sum;
}

QString OutcomeLog::CountMap::describe() const {
    QStringList parts;
    for (const auto& [key, count] : _items)
        parts << (count == 1 ? key : key + QStringLiteral(" \u00d7") + QString::number(count));
    return parts.join(QStringLiteral(", "));
}

QString OutcomeLog::head() const {
    // Without a prefix function, the head starts with a single space.
    return (_prefix ? _prefix() : QString()) + QLatin1Char(' ') + _subject;
}

void OutcomeLog::startWindowIfNeeded(Duration now) {
    if (!_windowStart)
        _windowStart = now;
}

void OutcomeLog::ok(qint64 bytes, Duration duration) {
    const Duration now = appClock().monotonic();
    startWindowIfNeeded(now);
    ++_okCount;
    const qint64 ms = duration.count();
    _totalMs += ms;
    ++_timedCount;
    _maxMs = std::max(_maxMs, ms);
    _totalBytes += bytes;
    ++_sizedCount;
    // A recovery line reports the outage length and every reason counted since it began, for
    // example "recovered after 2m5s (3 failed: timeout ×2, refused)".
    if (_failingSince) {
        const int failed = _outageReasons.total();
        _emitRecovery(head() + QStringLiteral(" recovered after ") + formatDuration(now - *_failingSince) +
                      QStringLiteral(" (") + QString::number(failed) + QStringLiteral(" failed: ") +
                      _outageReasons.describe() + QLatin1Char(')'));
        _failingSince.reset();
        _currentReason.clear();
        _outageReasons.clear();
    }
    _lastSuccess = now;
    checkSummary(now);
}

void OutcomeLog::fail(const QString& reason, const QString& detail) {
    const Duration now = appClock().monotonic();
    startWindowIfNeeded(now);
    ++_failCount;
    _windowReasons.add(reason);
    _outageReasons.add(reason);
    const QString suffix = detail.isEmpty() ? QString() : QStringLiteral(" \u2014 ") + detail;
    // Only the first failure of an outage and later changes of reason are logged; a repeat of the
    // current reason is only counted.
    if (!_failingSince) {
        _failingSince = now;
        _currentReason = reason;
        const QString last = _lastSuccess ? formatDuration(now - *_lastSuccess) + QStringLiteral(" ago")
                                          : QStringLiteral("none yet");
        _emitProblem(head() + QStringLiteral(" FAILING: ") + reason + suffix +
                     QStringLiteral(" (last success: ") + last + QLatin1Char(')'));
    } else if (reason != _currentReason) {
        _currentReason = reason;
        _emitProblem(head() + QStringLiteral(" still failing, now: ") + reason + suffix +
                     QStringLiteral(" (down ") + formatDuration(now - *_failingSince) + QLatin1Char(')'));
    }
    checkSummary(now);
}

void OutcomeLog::note(const QString& text) {
    startWindowIfNeeded(appClock().monotonic());
    _notes.add(text);
}

void OutcomeLog::checkSummary(Duration now) {
    // Summaries are checked only from ok() and fail(), so notes alone never trigger one.
    if (!_windowStart || now - *_windowStart < summaryInterval)
        return;
    QStringList parts;
    parts << QString::number(_okCount) + QStringLiteral(" ok");
    if (_timedCount > 0)
        parts << QStringLiteral("avg %1ms, max %2ms").arg(_totalMs / _timedCount).arg(_maxMs);
    if (_sizedCount > 0) {
        // The average is per successful call in KiB, rounded to the nearest whole number: 3 calls
        // totalling 5000 bytes give 1.63, reported as "avg 2KB".
        const double kb = static_cast<double>(_totalBytes) / static_cast<double>(_sizedCount) / 1024.0;
        parts << QStringLiteral("avg %1KB").arg(static_cast<qint64>(std::llround(kb)));
    }
    if (_failCount != 0)
        parts << QString::number(_failCount) + QStringLiteral(" failed (") + _windowReasons.describe() +
                     QLatin1Char(')');
    else
        parts << QStringLiteral("0 failed");
    for (const auto& [text, count] : _notes.items())
        parts << QString::number(count) + QLatin1Char(' ') + text;
    _emit(head() + QStringLiteral(" last ") + formatDuration(now - *_windowStart) + QStringLiteral(": ") +
          parts.join(QStringLiteral(", ")));
    // The next window starts at this summary, not at the next event.
    _windowStart = now;
    _okCount = _failCount = 0;
    _windowReasons.clear();
    _totalMs = _timedCount = _maxMs = 0;
    _totalBytes = _sizedCount = 0;
    _notes.clear();
}

QString OutcomeLog::formatDuration(Duration duration) {
    // Seconds are truncated and negatives clamped to 0. For example, 59999 ms gives "59s", and
    // 3725000 ms gives "1h2m" because seconds are dropped past an hour.
    const qint64 total = std::max<qint64>(0, duration.count() / 1000);
    if (total < 60)
        return QString::number(total) + QLatin1Char('s');
    if (total < 3600) {
        const qint64 m = total / 60, s = total % 60;
        return QString::number(m) + QLatin1Char('m') +
               (s ? QString::number(s) + QLatin1Char('s') : QString());
    }
    const qint64 h = total / 3600, m = (total % 3600) / 60;
    return QString::number(h) + QLatin1Char('h') + (m ? QString::number(m) + QLatin1Char('m') : QString());
}
