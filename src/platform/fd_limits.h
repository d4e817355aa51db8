#pragma once

#include <QString>

#include <exception>
#include <optional>

// How the process stands with its limit of open file handles.
class FdLimits {
public:
    // True when the error means the process ran out of file handles: an operating-system error
    // (std::system_error, or a Qt file, socket or process failure as SystemIoError) with code 24
    // (EMFILE), or any other error whose text contains "Too many open files". For
    // operating-system errors only the code decides.
    static bool isExhaustion(const std::exception& error);

    // Handles open now (entries of /proc/self/fd); nothing where the platform cannot tell.
    static std::optional<int> openCount();
    // The soft limit of open handles; nothing where the platform cannot tell or it is unlimited.
    static std::optional<int> softLimit();
};
