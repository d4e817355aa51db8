/*
 * Builds RorediError, which keeps the user-visible message and, on glibc builds, the raw return
 * addresses of the throw site. stackTrace turns these into symbol lines only when asked. The
 * errorText and errorStackTrace helpers give the same text for any exception, using what() or a
 * placeholder for other exception types.
 */
#include "core/roredi_error.h"

#include <QStringList>

#if defined(__GLIBC__)
#include <cstdlib>
#include <execinfo.h>
#endif

RorediError::RorediError(const QString& message)
    : std::runtime_error(message.toStdString()), _message(message) {
#if defined(__GLIBC__)
    // Up to 48 addresses are recorded; on other platforms the count stays zero and stackTrace
    // gives the placeholder.
    _frameCount = ::backtrace(_frames.data(), static_cast<int>(_frames.size()));
#endif
}

QString RorediError::stackTrace() const {
#if defined(__GLIBC__)
    if (_frameCount > 0) {
        // backtrace_symbols returns one allocated block, freed with std::free once the lines have
        // been copied.
        char** symbols = ::backtrace_symbols(_frames.data(), _frameCount);
        if (symbols) {
            QStringList lines;
            // Frame 0 is this constructor.
            for (int i = 1; i < _frameCount; ++i)
                lines << QStringLiteral("#%1 %2").arg(i - 1).arg(QString::fromLocal8Bit(symbols[i]));
            std::free(symbols);
            return lines.join(QLatin1Char('\n'));
        }
    }
#endif
    return QStringLiteral("(no stack trace)");
}

QString errorText(const std::exception& error) {
    if (auto* r = dynamic_cast<const RorediError*>(&error))
        return r->message();
    return QString::fromUtf8(error.what());
}

QString errorText(std::exception_ptr error) {
    if (!error)
        return QString();
    try {
        // Rethrowing recovers the stored exception's type; exceptions not derived from
        // std::exception get a fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString errorStackTrace(const std::exception& error) {
    if (auto* r = dynamic_cast<const RorediError*>(&error))
        return r->stackTrace();
    return QStringLiteral("(no stack trace)");
}
