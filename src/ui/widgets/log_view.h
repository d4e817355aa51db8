#pragma once

#include <QWidget>

#include "core/clock.h"

class QPlainTextEdit;
class QPropertyAnimation;
class QPushButton;

// The user-visible log, one line per entry, following the newest line until the user scrolls
// away; "Resume auto-scroll" brings it back.
class LogView : public QWidget {
    Q_OBJECT
public:
    explicit LogView(QWidget* parent = nullptr);

    QPlainTextEdit* textView() const { return _text; }
    QPushButton* resumeButton() const { return _resume; }
    bool isFollowing() const { return _follow; }
    // Reads the log again now (it also does so shortly after each change).
    void reload();
    void resume();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void scheduleReload();
    void scrollToEnd();
    void scrolled(int value);
    void stopFollowing();
    void placeResume();

    QPlainTextEdit* _text = nullptr;
    QPushButton* _resume = nullptr;
    QPropertyAnimation* _animation = nullptr;
    bool _follow = true;
    // The view is being refilled: scroll changes are not the user's.
    bool _reloading = false;
    bool _hasEntries = false;
    Timer _reloadTimer;
};
