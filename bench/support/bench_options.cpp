/*
 * Reads integer options; non-numeric text gives 0, a trailing flag gives fallback.
 */
#include "bench_options.h"

int option(const QStringList& args, const QString& name, int fallback) {
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toInt() : fallback;
}
