#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

// Base of the project's failures. The message is the text a user may see.
class RorediError : public std::runtime_error {
public:
    explicit RorediError(const QString& message)
        : std::runtime_error(message.toStdString()), _message(message) {}
    const QString& message() const noexcept { return _message; }

private:
    QString _message;
};

// The user-visible text of any exception.
QString errorText(const std::exception& error);
QString errorText(std::exception_ptr error);
