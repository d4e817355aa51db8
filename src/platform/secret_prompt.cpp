/*
 * Reads one line from standard input, hiding the typed characters when input is a terminal and
 * restoring the terminal settings afterwards.
 */
#include "platform/secret_prompt.h"

#include <cstdio>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

// Reads up to a newline or the end of input. A last line without a newline is still returned, and
// nothing is returned only when no character was read. "1234\r\n" gives "1234", while a bare "\n"
// gives an empty string.
std::optional<std::string> readLine() {
    std::string line;
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(stdin)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (!any)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace

std::optional<QString> SecretPrompt::read(const QString& prompt) {
    std::optional<std::string> line;
    if (::isatty(STDIN_FILENO)) {
        // The prompt goes to standard error so that standard output carries only the program's
        // results.
        std::fputs(prompt.toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
        termios saved{};
        // If the terminal settings cannot be read, the line is read with echo left on.
        const bool canHide = ::tcgetattr(STDIN_FILENO, &saved) == 0;
        if (canHide) {
            termios hidden = saved;
            hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
            // ECHONL still echoes the newline, so the cursor moves on after Enter even though the
            // secret is hidden.
            hidden.c_lflag |= ECHONL;
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
        }
        line = readLine();
        // Restores the saved settings; TCSAFLUSH also discards any input not yet read.
        if (canHide)
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    } else {
        line = readLine();
    }
    if (!line)
        return std::nullopt;
    // Decoded with the local 8-bit encoding, the same encoding the prompt was written in.
    return QString::fromLocal8Bit(line->data(), static_cast<qsizetype>(line->size()));
}
