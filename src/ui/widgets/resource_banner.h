#pragma once

#include <QFrame>

#include <functional>

class FdWatchdog;
class QLabel;

// Warns when the process nears its limit of open files, with a way to the Tools page. Draws
// nothing while the pressure is unknown or normal.
class ResourceBanner : public QFrame {
    Q_OBJECT
public:
    ResourceBanner(FdWatchdog& watchdog, std::function<void()> onOpenTools, QWidget* parent = nullptr);
    void refresh();

private:
    FdWatchdog& _watchdog;
    QLabel* _text = nullptr;
};
