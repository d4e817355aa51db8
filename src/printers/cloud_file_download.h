#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include "core/clock.h"

// Fetches a cloud print file with HTTP GET straight into a file on disk (never whole in memory).
// Only http and https addresses are fetched; redirects are followed only when they do not lower
// the security (https never goes back to http). Fails with "HTTP <status> from <source key>" for
// any status but 200, and when no data arrives for `idleLimit`. A failed download leaves no file.
class CloudFileDownload {
public:
    static constexpr Duration defaultIdleLimit = Duration(60000);

    // The number of bytes written to `filePath`.
    static QCoro::Task<qint64> fetch(QString url, QString filePath, QString sourceKey,
                                     Duration idleLimit = defaultIdleLimit);
};
