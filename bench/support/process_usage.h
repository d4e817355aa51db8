#pragma once

#include <QtGlobal>

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1 when it cannot be read.
long procStatusKb(const char* field);
// A field of /proc/PID/status in KiB, or -1 when it cannot be read.
long processStatusKb(qint64 pid, const char* field);
// User plus system CPU time of this process, in seconds.
double cpuSeconds();
// User plus system CPU time of another process (/proc/PID/stat), in seconds; -1 when it cannot be
// read.
double processCpuSeconds(qint64 pid);
