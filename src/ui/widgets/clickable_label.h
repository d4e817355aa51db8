#pragma once

#include "ui/widgets/shared_size_label.h"

// A label that shows plain text only (names that printers announce are never read as markup) and
// tells when it is clicked with the primary button. Its size comes from the shared cache (rows of
// the printers table show the same texts).
class ClickableLabel : public SharedSizeLabel {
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
// The same, measured through the shared cache (for labels repeated in many rows).
QLabel* sharedPlainLabel(const QString& text, QWidget* parent = nullptr);
