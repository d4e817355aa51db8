#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Small text helpers shared by the make-name tables.
namespace MakeNameText {

// The trimmed text, or an empty text when absent.
inline QString trimmed(const std::optional<QString>& text) {
    return text ? text->trimmed() : QString();
}

// Whether the trimmed text is one of `names` (exact letter case).
inline bool isOneOf(const QString& text, const QStringList& names) {
    const QString t = text.trimmed();
    return !t.isEmpty() && names.contains(t);
}

} // namespace MakeNameText
