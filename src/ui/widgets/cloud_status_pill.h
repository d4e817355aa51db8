#pragma once

#include <QFrame>

#include "core/clock.h"

class QLabel;

// "Ostrel Cloud" with a dot: green while the bridge is cloud-connected, grey otherwise. Hovering
// shows the summary text below the pill after 300 ms.
class CloudStatusPill : public QFrame {
    Q_OBJECT
public:
    explicit CloudStatusPill(QWidget* parent = nullptr);

    void setStatus(bool connected, const QString& summary);
    bool isConnected() const { return _connected; }
    QString summary() const { return _summary; }
    QColor dotColour() const;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void showSummary();

    QLabel* _dot = nullptr;
    bool _connected = false;
    bool _initialised = false;
    QString _summary;
    Timer _hoverTimer;
};
