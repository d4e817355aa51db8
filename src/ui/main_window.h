#pragma once

#include <QWidget>

class QPlainTextEdit;

// The application window. For now it shows the user-visible log; the printer pages build on it.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

private:
    void refresh();
    QPlainTextEdit* _log = nullptr;
};
