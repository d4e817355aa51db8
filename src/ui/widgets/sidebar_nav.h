#pragma once

#include <QFrame>
#include <QList>

#include <functional>

class QPushButton;

// The four page entries; the selected one is marked by an accent bar, a lighter background and
// bold bright text.
class SidebarNav : public QFrame {
    Q_OBJECT
public:
    static const QStringList& entries();

    SidebarNav(int selected, std::function<void(int)> onSelect, QWidget* parent = nullptr);
    void setSelected(int index);
    int selected() const { return _selected; }
    QPushButton* entry(int index) const { return _buttons.value(index); }

private:
    int _selected = 0;
    std::function<void(int)> _onSelect;
    QList<QPushButton*> _buttons;
};
