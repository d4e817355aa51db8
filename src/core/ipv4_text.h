#pragma once

#include <QString>

#include <optional>

// Four dot-separated decimal numbers from 0 to 255, rewritten without leading zeros; nothing for
// anything else (no host names, no shortened or hexadecimal forms, no surrounding spaces).
std::optional<QString> canonicalIPv4(const QString& text);
