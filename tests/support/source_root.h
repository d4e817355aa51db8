#pragma once

#include <QString>

// The source tree the tests were built from (ROREDI_SOURCE_DIR overrides it), where the test
// peers and scripts live.
inline QString sourceRoot() {
    const QString root = qEnvironmentVariable("ROREDI_SOURCE_DIR");
    return root.isEmpty() ? QStringLiteral(ROREDI_SOURCE_ROOT) : root;
}
