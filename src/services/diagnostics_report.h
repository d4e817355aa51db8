#pragma once

#include <QString>
#include <QStringList>

#include "core/secret_redactor.h"

class RorediManager;

// The diagnostics that the Tools page copies and archives for support. The account PIN is never
// written; every text passes through redactorFor() before it leaves the program.
namespace DiagnosticsReport {

// "Brevant Roredi — diagnostics", the versions, the cloud and camera status, every printer and
// the manager's health snapshot.
QString text(const RorediManager& manager);
// The text, then "Recent log (<n> lines):" and the last 300 log lines.
QString clipboardText(const RorediManager& manager, const QStringList& logEntries);
// Knows the account PIN and every printer's LAN secret.
SecretRedactor redactorFor(const RorediManager& manager);

} // namespace DiagnosticsReport
