#pragma once

#include <QString>

#include <cerrno>

#include "core/roredi_error.h"

class QAbstractSocket;
class QFileDevice;
class QProcess;
class QTcpServer;

// A failed file, socket or process operation done through Qt, as an exception that keeps the
// system's error code. Qt reports these failures as its own enums and texts (a socket that could
// not be created is only "Insufficient resources"), so the code is read from errno right where
// the operation failed: build the error straight after the failing call.
class SystemIoError : public RorediError {
public:
    SystemIoError(const QString& message, int systemCode) : RorediError(message), _systemCode(systemCode) {}
    int systemCode() const { return _systemCode; }

    // "<what>: <Qt's error text>" for a QFile (or other file device), a socket, a listening
    // server or a process that just failed.
    static SystemIoError fromFile(const QString& what, const QFileDevice& file, int systemCode = errno);
    static SystemIoError fromSocket(const QString& what, const QAbstractSocket& socket,
                                    int systemCode = errno);
    static SystemIoError fromServer(const QString& what, const QTcpServer& server, int systemCode = errno);
    static SystemIoError fromProcess(const QString& what, const QProcess& process, int systemCode = errno);

private:
    int _systemCode;
};
