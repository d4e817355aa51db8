#pragma once

#include <QWidget>

// Shown in place of the normal window when start-up failed: the error and its stack, selectable
// so the user can copy them to support.
class StartupErrorWindow : public QWidget {
    Q_OBJECT
public:
    StartupErrorWindow(const QString& error, const QString& stack, QWidget* parent = nullptr);
};
