#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

// Opens a web or mail link in the user's default application through the desktop services.
// Never fails to its caller: a failure is logged. Only http, https and mailto links are opened,
// so a link can never start a program.
QCoro::Task<void> openUrl(QString url);
