#pragma once

#include <QString>

// The one sanitiser for names that come from outside (cloud payloads, printers, URLs) and become
// a local or remote file name. Keeps only the last path component (after any "/" or "\"),
// replaces every character other than ASCII letters, digits, "_", ".", "-" and "+" with "_", and
// puts "print" in front of a name that starts with "." (".gcode" becomes "print.gcode"). An empty
// base name stays empty; callers treat that as "no usable name".
QString safeFileName(const QString& name);
