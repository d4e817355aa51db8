/*
 * Shows a warning card while the file-descriptor watchdog reports elevated or critical pressure,
 * and hides it otherwise. The constructor builds the label and the Tools button, then connects the
 * watchdog's pressureChanged signal to refresh(). refresh() decides visibility, picks the colour
 * for the level and fills in the open-file counts.
 */
#include "ui/widgets/resource_banner.h"

#include "services/fd_watchdog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

ResourceBanner::ResourceBanner(FdWatchdog& watchdog, std::function<void()> onOpenTools, QWidget* parent)
    : QFrame(parent), _watchdog(watchdog) {
    setObjectName(QStringLiteral("card"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 14, 8);
    _text = new QLabel;
    _text->setWordWrap(true);
    row->addWidget(_text, 1);
    auto* tools = new QPushButton(QStringLiteral("Open Tools"));
    // The callback is captured by value, so the lambda keeps its own copy of the std::function
    // after the constructor's parameter is gone.
    connect(tools, &QPushButton::clicked, this, [onOpenTools] { onOpenTools(); });
    row->addWidget(tools);
    connect(&watchdog, &FdWatchdog::pressureChanged, this, &ResourceBanner::refresh);
    // Runs once here so the banner starts in the right state instead of waiting for the first
    // pressureChanged.
    refresh();
}

void ResourceBanner::refresh() {
    const FdPressure pressure = _watchdog.pressure();
    const bool show = pressure == FdPressure::elevated || pressure == FdPressure::critical;
    setVisible(show);
    if (!show)
        return;
    const bool critical = pressure == FdPressure::critical;
    const QString colour = critical ? QStringLiteral("#E85D5D") : QStringLiteral("#E89B3C");
    setStyleSheet(QStringLiteral("QFrame#card { border-color: %1; }").arg(colour));
    _text->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    // A count the watchdog has not read yet shows as 0 through value_or.
    _text->setText(
        QStringLiteral("The bridge has many files open (%1 of %2). Save logs under Tools for support.")
            .arg(_watchdog.lastOpenCount().value_or(0))
            .arg(_watchdog.lastSoftLimit().value_or(0)));
}
