#pragma once

#include <QString>

#include <array>
#include <exception>
#include <stdexcept>

// Base of the project's failures. The message is the text a user may see. The call stack of
// the throw site is captured (cheaply, as raw addresses) for start-up failure reports.
class RorediError : public std::runtime_error {
public:
    explicit RorediError(const QString& message);
    const QString& message() const noexcept { return _message; }
    // The captured call stack, one frame a line.
    QString stackTrace() const;

private:
    QString _message;
    std::array<void*, 48> _frames{};
    int _frameCount = 0;
};

// The user-visible text of any exception.
QString errorText(const std::exception& error);
QString errorText(std::exception_ptr error);
// The call stack captured with the exception, or a note that none was captured.
QString errorStackTrace(const std::exception& error);
