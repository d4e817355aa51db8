/*
 * Builds SystemIoError values whose message joins the caller's context with the Qt object's own
 * error text, and keeps the system code the caller passes.
 */
#include "platform/system_io_error.h"

#include <QAbstractSocket>
#include <QFileDevice>
#include <QProcess>
#include <QTcpServer>

namespace {

QString joined(const QString& what, const QString& text) {
    // Example: what "Could not open x" and text "Permission denied" give "Could not open x:
    // Permission denied"; an empty what leaves the text on its own.
    return what.isEmpty() ? text : what + QStringLiteral(": ") + text;
}

} // namespace

SystemIoError SystemIoError::fromFile(const QString& what, const QFileDevice& file, int systemCode) {
    return SystemIoError(joined(what, file.errorString()), systemCode);
}

SystemIoError SystemIoError::fromSocket(const QString& what, const QAbstractSocket& socket, int systemCode) {
    return SystemIoError(joined(what, socket.errorString()), systemCode);
}

SystemIoError SystemIoError::fromServer(const QString& what, const QTcpServer& server, int systemCode) {
    return SystemIoError(joined(what, server.errorString()), systemCode);
}

SystemIoError SystemIoError::fromProcess(const QString& what, const QProcess& process, int systemCode) {
    return SystemIoError(joined(what, process.errorString()), systemCode);
}
