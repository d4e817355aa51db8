#pragma once

#include "printers/access_code_rejected.h"

// Moonraker refused a request (401 or 403): the API key is missing or wrong.
class MoonrakerUnauthorized : public AccessCodeRejected {
public:
    explicit MoonrakerUnauthorized(int statusCode)
        : AccessCodeRejected(QStringLiteral("Moonraker refused the request (HTTP %1)").arg(statusCode)),
          _statusCode(statusCode) {}
    int statusCode() const { return _statusCode; }

private:
    int _statusCode;
};

// Moonraker answered with an error status other than a refusal; `message` is Moonraker's own error
// message when it sent one, else the start of the body.
class MoonrakerHttpError : public RorediError {
public:
    MoonrakerHttpError(int statusCode, QString message)
        : RorediError(QStringLiteral("Moonraker HTTP %1: %2").arg(statusCode).arg(message)),
          _statusCode(statusCode), _message(std::move(message)) {}
    int statusCode() const { return _statusCode; }
    const QString& detail() const { return _message; }

private:
    int _statusCode;
    QString _message;
};
