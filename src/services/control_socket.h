#pragma once

#include <QString>

// Where the running bridge's control socket lives: in the user's runtime folder (XDG_RUNTIME_DIR,
// which only the user may enter), one socket per data directory, so a command line reaches the
// bridge that uses the same settings.
//
// The protocol is one JSON object per line each way. A request is {"command": "<group>.<name>",
// ...arguments}; the answer is {"ok": true, ...results} or {"ok": false, "error": "<one line>"}.
// Requests of one connection are answered in order. Secrets travel only in requests, never in
// answers.
class ControlSocket {
public:
    // Longest request line the bridge reads; a longer one ends the connection.
    static constexpr qsizetype maxLineBytes = 64 * 1024;

    // The socket's path, or an empty text when the runtime folder is unusable.
    static QString path(const QString& dataDirectory);
};
