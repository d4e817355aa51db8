/*
 * Runs a child peer and turns its standard output into a queue of JSON reports. readLines, driven
 * by readyReadStandardOutput, cuts complete lines from a buffer. waitFor scans that queue while
 * pumping events. stop closes the child's input and kills it if it lingers.
 */
#include "reporting_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

ReportingProcess::ReportingProcess(std::string failureType, std::function<QString(const Json&)> failureText)
    : _failureType(std::move(failureType)), _failureText(std::move(failureText)) {
    // Standard error stays separate so it cannot corrupt JSON lines and can be quoted in waitFor's
    // error.
    _process.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
}

ReportingProcess::~ReportingProcess() {
    stop(3000);
}

void ReportingProcess::stop(int graceMs) {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.closeWriteChannel(); // the peer exits when its stdin closes
    if (!_process.waitForFinished(graceMs)) {
        _process.kill();
        _process.waitForFinished(3000);
    }
}

void ReportingProcess::readLines() {
    _buffer += _process.readAllStandardOutput();
    // A trailing partial line stays in _buffer until the rest arrives.
    for (qsizetype nl = _buffer.indexOf('\n'); nl >= 0; nl = _buffer.indexOf('\n')) {
        Json report = parseJsonOrDiscarded(_buffer.left(nl));
        _buffer.remove(0, nl + 1);
        // Lines that do not parse to an object are dropped without notice.
        if (report.is_object())
            _reports.append(std::move(report));
    }
}

std::optional<Json> ReportingProcess::waitFor(const std::string& type, int timeoutMs, QString* error) {
    QTimer wake; // bounds each wait so that the reports and the deadline are looked at
    wake.start(50);
    QElapsedTimer t;
    t.start();
    for (;;) {
        // Scans in arrival order: an earlier failure report ends the wait even if the wanted type
        // arrived later. Reports of other types stay queued for later waits.
        for (qsizetype i = 0; i < _reports.size(); ++i) {
            const std::string got = _reports[i].value("type", "");
            if (got == type)
                return _reports.takeAt(i);
            if (got == _failureType) {
                *error = _failureText(_reports[i]);
                return std::nullopt;
            }
        }
        // Checked after the scan, so reports received before the peer exited are still found.
        if (_process.state() == QProcess::NotRunning || t.elapsed() > timeoutMs) {
            *error = QStringLiteral("no \"%1\" report from the peer (stderr: %2)")
                         .arg(toQ(type), QString::fromUtf8(_process.readAllStandardError()));
            return std::nullopt;
        }
        // Blocks until an event arrives; the 50 ms wake timer guarantees a return so the deadline
        // is rechecked.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}
