#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

// A benchmark's reference peer run as a child process that reports on standard output, one JSON
// object a line ({"type": ...}), and exits when its standard input closes. Waits run the event
// loop in real time.
class ReportingProcess {
public:
    // A report of `failureType` ends any wait, with `failureText(report)` as the error.
    ReportingProcess(std::string failureType, std::function<QString(const Json&)> failureText);
    ~ReportingProcess();
    ReportingProcess(const ReportingProcess&) = delete;
    ReportingProcess& operator=(const ReportingProcess&) = delete;

    QProcess& process() { return _process; }
    const QProcess& process() const { return _process; }

    // Takes the first report of `type`, waiting up to `timeoutMs` for it; none (and `error`) on a
    // failure report, when the process ends or when the time is up.
    std::optional<Json> waitFor(const std::string& type, int timeoutMs, QString* error);
    // Closes the peer's standard input and waits up to `graceMs` for it to exit, else kills it.
    void stop(int graceMs);

private:
    void readLines();

    std::string _failureType;
    std::function<QString(const Json&)> _failureText;
    QProcess _process;
    QByteArray _buffer;
    QList<Json> _reports;
};
