/*
 * Implements safeFileName character by character on the last path component.
 */
#include "core/safe_file_name.h"

namespace {

bool allowed(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
           u == u'.' || u == u'-' || u == u'+';
}

} // namespace

QString safeFileName(const QString& name) {
    // lastIndexOf gives -1 when there is no separator, so mid(0) keeps the whole name; a trailing
    // separator leaves an empty base, so "dir/" gives "".
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString base = name.mid(slash + 1);
    if (base.isEmpty())
        return base;
    for (QChar& c : base)
        if (!allowed(c))
            c = QLatin1Char('_');
    if (base.startsWith(QLatin1Char('.')))
        base.prepend(QStringLiteral("print"));
    return base;
}
