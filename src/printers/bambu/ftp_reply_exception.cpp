/*
 * Builds the message from the command and the reply text, and keeps both for callers.
 */
#include "printers/bambu/ftp_reply_exception.h"

FtpReplyException::FtpReplyException(QString command, FtpReply reply)
    : RorediError(command + QStringLiteral(" → ") + reply.text), _command(std::move(command)),
      _reply(std::move(reply)) {}
