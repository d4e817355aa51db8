/*
 * Shows the logger's UI entries in a read-only monospace view that follows the newest line. Logger
 * changes are gathered by a 100 ms timer into a single reload, which refills the text and puts the
 * scroll position back. While following, growth of the scroll range animates the view to the end.
 * A wheel turn, or a scroll that leaves more than 48 px below, stops following, and a floating
 * button near the viewport's bottom-right corner turns it back on. _reloading marks scroll changes
 * made by reload so they are not taken as the user's.
 */
#include "ui/widgets/log_view.h"

#include "core/app_logger.h"

#include <QEvent>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

LogView::LogView(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    _text = new QPlainTextEdit;
    _text->setReadOnly(true);
    _text->setLineWrapMode(QPlainTextEdit::NoWrap);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _text->setPlaceholderText(
        QStringLiteral("No log activity yet \u2014 try Discover Printers or send a print."));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(12);
    _text->setFont(mono);
    // Wheel events on the viewport pass through eventFilter, so following stops as soon as the
    // wheel turns, before the value has moved.
    _text->viewport()->installEventFilter(this);
    column->addWidget(_text);

    // The button's parent is the text view, so it floats over the text instead of taking a place
    // in the layout, and placeResume positions it.
    _resume = new QPushButton(QStringLiteral("Resume auto-scroll"), _text);
    _resume->hide();
    connect(_resume, &QPushButton::clicked, this, &LogView::resume);

    _animation = new QPropertyAnimation(_text->verticalScrollBar(), "value", this);
    _animation->setDuration(120);
    _animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_text->verticalScrollBar(), &QScrollBar::valueChanged, this, &LogView::scrolled);
    // New lines are laid out after the change; follow them once the range has grown.
    connect(_text->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        if (_follow && !_reloading)
            scrollToEnd();
    });
    connect(&AppLogger::instance(), &AppLogger::uiEntriesChanged, this, &LogView::scheduleReload);
    reload();
}

void LogView::scheduleReload() {
    // While a reload is pending, further changes add nothing, so a burst of entries causes one
    // reload 100 ms after the first.
    if (!_reloadTimer)
        _reloadTimer = appClock().singleShot(std::chrono::milliseconds(100), [this] {
            // The handle is cleared before reloading, so a change logged during the reload
            // schedules a fresh one.
            _reloadTimer.reset();
            reload();
        });
}

void LogView::reload() {
    const QStringList entries = AppLogger::instance().uiEntries();
    _hasEntries = !entries.isEmpty();
    QScrollBar* bar = _text->verticalScrollBar();
    const int kept = bar->value();
    // Refilling the text puts the view at the top; it goes straight back to where it was (or to the
    // new end), so a log that grows while it is read never shows its top for a moment.
    _reloading = true;
    _animation->stop();
    _text->setPlainText(entries.join(QLatin1Char('\n')));
    // When following, the view jumps to the end without animating. Otherwise it goes back to its
    // old value, which the scroll bar clamps into the new range.
    bar->setValue(_follow ? bar->maximum() : kept);
    _reloading = false;
    placeResume();
}

void LogView::scrollToEnd() {
    if (!_follow)
        return;
    QScrollBar* bar = _text->verticalScrollBar();
    // Within 1 px of the end there is nothing to animate.
    if (bar->maximum() - bar->value() < 2)
        return;
    _animation->stop();
    _animation->setStartValue(bar->value());
    _animation->setEndValue(bar->maximum());
    _animation->start();
}

void LogView::scrolled(int value) {
    // Animation steps and reloads also move the bar, and those moves are not the user's.
    if (_reloading || _animation->state() == QAbstractAnimation::Running)
        return;
    // With a maximum of 500, a value of 440 leaves 60 px below, more than 48, so following stops;
    // at 460 it continues.
    if (_text->verticalScrollBar()->maximum() - value > 48)
        stopFollowing();
}

void LogView::stopFollowing() {
    if (!_follow)
        return;
    _follow = false;
    _animation->stop();
    placeResume();
}

void LogView::resume() {
    _follow = true;
    placeResume();
    scrollToEnd();
}

bool LogView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _text->viewport() && event->type() == QEvent::Wheel)
        stopFollowing();
    return QWidget::eventFilter(watched, event);
}

void LogView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeResume();
}

void LogView::placeResume() {
    // The button shows only when the view is not following and there are entries to scroll back
    // to.
    const bool show = !_follow && _hasEntries;
    _resume->setVisible(show);
    if (!show)
        return;
    _resume->adjustSize();
    const QRect area = _text->viewport()->geometry();
    // The button sits 12 px in from the viewport's bottom-right corner, and raise keeps it above
    // the viewport.
    _resume->move(area.right() - _resume->width() - 12, area.bottom() - _resume->height() - 12);
    _resume->raise();
}
