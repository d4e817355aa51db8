#pragma once

#include <QString>

#include <optional>

// Reads a secret (a PIN, an access code) for the command line: from a terminal with a prompt on
// standard error and without echo, else the first line of standard input. Secrets never come as
// arguments, where other users (ps) and the shell's history would see them.
class SecretPrompt {
public:
    // The line without its line end; nothing at the end of input.
    static std::optional<QString> read(const QString& prompt);
};
