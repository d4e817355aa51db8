#pragma once

#include <QString>

#include <optional>

// Why one upload route failed: the text for the user and, when the printer refused a command,
// its reply code (read from the start of a reply line, never searched for in the text).
struct BambuFtpRouteError {
    QString text;
    std::optional<int> code;

    // The printer refused the login (530), or the file (553 create, 552 storage full, 550 path
    // or permission): another route would meet the same refusal.
    static bool isRefusal(std::optional<int> code) {
        return code == 530 || code == 553 || code == 552 || code == 550;
    }
    // What a user can do about a refusal; appended to the failure message ("" for other codes).
    static QString hint(std::optional<int> code);
    // `text` with every occurrence of `secret` masked, for messages and log lines.
    static QString redacted(QString text, const QString& secret);
};
