/*
 * Builds a fixed-width column with one push button per page name and marks one as selected through
 * per-button style sheets. Clicking a button selects it first and then calls onSelect with its
 * index. setSelected() only restyles and never calls back, so a caller can sync the sidebar to a
 * page change without starting another one.
 */
#include "ui/widgets/sidebar_nav.h"

#include <QPushButton>
#include <QVBoxLayout>

const QStringList& SidebarNav::entries() {
    static const QStringList names{QStringLiteral("Credentials"), QStringLiteral("Printers"),
                                   QStringLiteral("Tools"), QStringLiteral("About / FAQ")};
    return names;
}

SidebarNav::SidebarNav(int selected, std::function<void(int)> onSelect, QWidget* parent)
    : QFrame(parent), _onSelect(std::move(onSelect)) {
    setFixedWidth(180);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 12, 0, 12);
    column->setSpacing(2);
    // The index i is captured by value, so each button's lambda reports its own position in
    // entries().
    for (int i = 0; i < entries().size(); ++i) {
        auto* button = new QPushButton(entries()[i]);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::TabFocus);
        connect(button, &QPushButton::clicked, this, [this, i] {
            setSelected(i);
            if (_onSelect)
                _onSelect(i);
        });
        _buttons.append(button);
        column->addWidget(button);
    }
    column->addStretch(1);
    // Set to a value setSelected cannot match, so the first call styles every button even when
    // selected is 0.
    _selected = -1;
    setSelected(selected);
}

void SidebarNav::setSelected(int index) {
    // Skips restyling when nothing changed; an index outside the entries leaves every button
    // styled as unselected.
    if (index == _selected)
        return;
    _selected = index;
    for (int i = 0; i < _buttons.size(); ++i) {
        const bool on = i == index;
        // The unselected style pads 19px on the left, the selected one 16px plus its 3px accent
        // bar, so the text does not shift when the selection moves.
        _buttons[i]->setStyleSheet(
            on ? QStringLiteral(
                     "QPushButton { text-align: left; padding: 9px 16px; border: none; border-radius: 0;"
                     " border-left: 3px solid #4DA3FF; background: #1E1E1E; color: #FFFFFF;"
                     " font-weight: 700; }")
               : QStringLiteral(
                     "QPushButton { text-align: left; padding: 9px 16px 9px 19px; border: none;"
                     " border-radius: 0; background: transparent; color: #9A9A9A; font-weight: 400; }"
                     "QPushButton:hover { background: #181818; color: #E8E8E8; }"));
    }
}
