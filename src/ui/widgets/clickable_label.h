#pragma once

#include <QLabel>

// A label that shows plain text only (names that printers announce are never read as markup) and
// tells when it is clicked with the primary button.
class ClickableLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickableLabel(const QString& text = QString(), QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

// A label for text that may come from outside: plain text, selectable where asked.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
