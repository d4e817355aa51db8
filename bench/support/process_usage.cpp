/*
 * Reads memory figures from Linux /proc status files and CPU time from getrusage or /proc stat.
 * Each unreadable source yields -1.
 */
#include "process_usage.h"

#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <unistd.h>

namespace {

long statusKb(const QString& path, const char* field) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLong();
    return -1;
}

} // namespace

long procStatusKb(const char* field) {
    return statusKb(QStringLiteral("/proc/self/status"), field);
}

long processStatusKb(qint64 pid, const char* field) {
    return pid > 0 ? statusKb(QStringLiteral("/proc/%1/status").arg(pid), field) : -1;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(qint64 pid) {
    if (pid <= 0)
        return -1;
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    // Splitting after the last ')' skips the command name, which may hold spaces or parentheses.
    // The +2 skips ") ", so index 0 is the state field and indexes 11 and 12 are utime and stime.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(sysconf(_SC_CLK_TCK));
}
