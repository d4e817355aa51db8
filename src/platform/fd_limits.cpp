/*
 * Tells whether an error means the process ran out of file handles, and reports how many handles
 * are open and what the soft limit is. Each query returns nothing on a platform that cannot tell.
 */
#include "platform/fd_limits.h"

#include "core/roredi_error.h"
#include "platform/system_io_error.h"

#include <QDir>

#include <cerrno>
#include <system_error>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

bool FdLimits::isExhaustion(const std::exception& error) {
    // A SystemIoError is decided by its code alone; its text is never looked at.
    if (auto* io = dynamic_cast<const SystemIoError*>(&error))
        return io->systemCode() == EMFILE;
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = system->code().category();
        // Only these two categories carry errno values; errors from other categories fall through
        // to the text check.
        if (category == std::generic_category() || category == std::system_category())
            return system->code().value() == EMFILE;
    }
    return errorText(error).contains(QLatin1String("Too many open files"));
}

std::optional<int> FdLimits::openCount() {
#ifdef Q_OS_LINUX
    const QDir fds(QStringLiteral("/proc/self/fd"));
    if (!fds.exists())
        return std::nullopt;
    // The listing itself holds one handle while it runs.
    const int count =
        static_cast<int>(fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
    // Subtracts the handle the listing itself held; std::max keeps the result from going below 0.
    return std::max(0, count - 1);
#else
    return std::nullopt;
#endif
}

std::optional<int> FdLimits::softLimit() {
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    // Capped at 2^30 so the cast to int cannot overflow; a limit of 2^40 reports 1073741824.
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
#else
    return std::nullopt;
#endif
}
