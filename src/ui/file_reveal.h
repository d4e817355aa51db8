#pragma once

#include <QString>

// Shows a saved file in the system's file manager: the file manager's standard D-Bus call on
// Linux (falling back to opening the folder), Explorer with the file selected on Windows.
void revealInFileManager(const QString& path);
