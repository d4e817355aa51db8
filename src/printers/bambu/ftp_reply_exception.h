#pragma once

#include "core/roredi_error.h"
#include "printers/bambu/ftp_reply.h"

// The server answered a command with a code the dialogue does not accept. `command` is the
// command sent ("PASS ****" for the password, "connect" for the greeting); the text is
// command + " → " + the reply's text.
class FtpReplyException : public RorediError {
public:
    FtpReplyException(QString command, FtpReply reply);
    const QString& command() const { return _command; }
    const FtpReply& reply() const { return _reply; }

private:
    QString _command;
    FtpReply _reply;
};
