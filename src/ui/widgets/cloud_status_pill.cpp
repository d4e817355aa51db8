/*
 * Shows a rounded pill with a coloured dot and a name. setStatus stores the connection flag and
 * summary, and restyles the dot only when its colour would change. Entering the pill starts a 300
 * ms timer that shows the summary as a tooltip below it. Leaving resets that timer and hides the
 * tip, and a status update refreshes a tip that is already showing over the pill.
 */
#include "ui/widgets/cloud_status_pill.h"

#include "ui/widgets/app_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QToolTip>

CloudStatusPill::CloudStatusPill(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("cloudPill"));
    setCursor(Qt::WhatsThisCursor);
    setStyleSheet(
        QStringLiteral("QFrame#cloudPill { background: #1E1E1E; border: 1px solid #2A2A2A;"
                       " border-radius: 13px; } QFrame#cloudPill QLabel { background: transparent; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 4, 12, 4);
    row->setSpacing(6);
    _dot = new QLabel(QStringLiteral("\u25CF"));
    row->addWidget(_dot);
    row->addWidget(new QLabel(QStringLiteral("Ostrel Cloud")));
    // _initialised is still false here, so this call styles the dot grey even though false already
    // equals _connected.
    setStatus(false, QString());
}

QColor CloudStatusPill::dotColour() const {
    return _connected ? AppTheme::green : AppTheme::grey;
}

void CloudStatusPill::setStatus(bool connected, const QString& summary) {
    const bool dotChanged = !_initialised || connected != _connected;
    _initialised = true;
    _connected = connected;
    _summary = summary;
    if (dotChanged)
        _dot->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(dotColour().name()));
    // Only a tip already showing over this pill is refreshed, so a status update never opens a
    // tooltip by itself.
    if (QToolTip::isVisible() && underMouse())
        showSummary();
}

void CloudStatusPill::enterEvent(QEnterEvent* event) {
    QFrame::enterEvent(event);
    // The returned handle is kept in _hoverTimer so leaveEvent can reset it, and a new enter
    // replaces any earlier handle.
    _hoverTimer = appClock().singleShot(std::chrono::milliseconds(300), [this] { showSummary(); });
}

void CloudStatusPill::leaveEvent(QEvent* event) {
    QFrame::leaveEvent(event);
    _hoverTimer.reset();
    QToolTip::hideText();
}

void CloudStatusPill::showSummary() {
    // The tip is anchored 4 px below the pill's bottom-left corner, mapped to screen coordinates.
    QToolTip::showText(mapToGlobal(QPoint(0, height() + 4)), _summary, this);
}
