#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

// Starts `task` without awaiting it. A failure is logged as an ERROR naming `what` instead of
// being lost; the task runs on even if nobody keeps a reference to it.
void spawn(QCoro::Task<void> task, const QString& what);
