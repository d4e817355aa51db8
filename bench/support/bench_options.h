#pragma once

#include <QStringList>

// The whole number after `name` in `args` ("--printers 200"), or `fallback` when `name` is absent.
int option(const QStringList& args, const QString& name, int fallback);
