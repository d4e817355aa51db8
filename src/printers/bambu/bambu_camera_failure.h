#pragma once

#include <QString>

#include <exception>

#include "core/roredi_error.h"
#include "platform/system_io_error.h"

// The chamber-image service sent something that is not its framing (a frame size out of range,
// a frame that is not a JPEG).
class ChamberProtocolError : public RorediError {
public:
    using RorediError::RorediError;
};

// The TLS handshake with the printer's camera port failed.
class CameraTlsError : public SystemIoError {
public:
    using SystemIoError::SystemIoError;
};

// The camera connection ended before the bytes asked for arrived ("Socket closed before <n> bytes").
class CameraStreamClosed : public RorediError {
public:
    using RorediError::RorediError;
};

// A failed camera grab: `kind` is the short text counted in the outcome log, `detail` explains it.
struct CamFailure {
    QString kind;
    QString detail;

    // Kind and detail for a failure of a camera connection or grab (socket, TLS, time-out,
    // closed stream, chamber framing, anything else).
    static CamFailure classify(std::exception_ptr error);
    // "<kind>: <detail>".
    QString text() const { return kind + QStringLiteral(": ") + detail; }

    bool operator==(const CamFailure&) const = default;
};
