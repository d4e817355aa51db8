/*
 * Shows a summary line, a heading and a scrolling list of PrinterRow widgets, all sharing
 * PrinterRow's column stretches. setRows reconciles the list with the data: it keeps one row per
 * printer id in _rows, deletes rows whose id is gone, creates missing ones and passes each its
 * data. It moves widgets in the layout only when the id order changed, then recounts the summary.
 * Row signals are forwarded, except copy requests, which go to the clipboard and show a note for a
 * second.
 */
#include "ui/widgets/printer_table.h"

#include "ui/widgets/app_theme.h"
#include "ui/widgets/printer_row.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

namespace {

QLabel* countLabel(const QColor& dot) {
    auto* label = new QLabel;
    label->setTextFormat(Qt::RichText);
    // The dot colour is kept as a dynamic property, so setCount can rebuild the text from the
    // label alone.
    label->setProperty("dot", dot.name());
    return label;
}

void setCount(QLabel* label, int count, const QString& what) {
    // Rich text colours only the dot; the count and the word come from the program, not from
    // printers. For example, a count of 3 with " online" gives the dot followed by "3 online".
    const QString text = QStringLiteral("<span style=\"color:%1\">\u25CF</span> %2%3")
                             .arg(label->property("dot").toString())
                             .arg(count)
                             .arg(what);
    if (label->text() != text)
        label->setText(text);
}

} // namespace

PrinterTable::PrinterTable(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    auto* summary = new QHBoxLayout;
    summary->setSpacing(18);
    _online = countLabel(AppTheme::green);
    _attention = countLabel(AppTheme::amber);
    _offline = countLabel(AppTheme::grey);
    summary->addWidget(_online);
    summary->addWidget(_attention);
    summary->addWidget(_offline);
    summary->addStretch(1);
    _note = new QLabel;
    _note->setTextFormat(Qt::PlainText);
    // The note is plain text because shown may hold serials that printers announce.
    _note->setStyleSheet(QStringLiteral("color: #3DDC97;"));
    _note->hide();
    summary->addWidget(_note);
    column->addLayout(summary);

    auto* heading = new QWidget;
    auto* headingRow = new QHBoxLayout(heading);
    // The extra 10 px on the right narrows the heading to match rows that sit beside an
    // always-visible vertical scroll bar.
    headingRow->setContentsMargins(8, 4, 8 + 10, 4);
    headingRow->setSpacing(0);
    const QStringList titles{QStringLiteral("Serial"),          QStringLiteral("Model"),
                             QStringLiteral("Status (tap=IP)"), QStringLiteral("Registered"),
                             QStringLiteral("Last Online"),     QStringLiteral("Unbind")};
    const QList<int> stretch = PrinterRow::columnStretches();
    for (int i = 0; i < titles.size(); ++i) {
        auto* title = new QLabel(titles[i]);
        // The titles use the same Ignored policy and 6 px margins as the row cells, so each title
        // lines up over its column.
        title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        title->setContentsMargins(6, 0, 6, 0);
        title->setStyleSheet(QStringLiteral("color: #9A9A9A; font-size: 11px; font-weight: 600;"));
        headingRow->addWidget(title, stretch[i]);
    }
    heading->setStyleSheet(QStringLiteral("border-bottom: 1px solid #2A2A2A;"));
    column->addWidget(heading);

    auto* content = new QWidget;
    _list = new QVBoxLayout(content);
    _list->setContentsMargins(0, 0, 0, 0);
    _list->setSpacing(0);
    // The trailing stretch keeps the rows packed at the top, and rows are always inserted before
    // it.
    _list->addStretch(1);
    _scroll = new QScrollArea;
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With the vertical scroll bar always on, the rows' width stays the same as rows come and go.
    // Horizontal scrolling is off because cells ignore their content's width.
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _scroll->setWidget(content);
    column->addWidget(_scroll, 1);
}

PrinterRow* PrinterTable::makeRow() {
    auto* row = new PrinterRow;
    connect(row, &PrinterRow::copyRequested, this, &PrinterTable::copy);
    connect(row, &PrinterRow::modelRequested, this, &PrinterTable::modelRequested);
    connect(row, &PrinterRow::unbindRequested, this, &PrinterTable::unbindRequested);
    connect(row, &PrinterRow::findRequested, this, &PrinterTable::findRequested);
    connect(row, &PrinterRow::accessCodeRequested, this, &PrinterTable::accessCodeRequested);
    connect(row, &PrinterRow::reregisterRequested, this, &PrinterTable::reregisterRequested);
    connect(row, &PrinterRow::devModeRequested, this, &PrinterTable::devModeRequested);
    connect(row, &PrinterRow::cameraRequested, this, &PrinterTable::cameraRequested);
    return row;
}

void PrinterTable::setRows(const QList<PrinterRowData>& rows) {
    QList<QString> order;
    order.reserve(rows.size());
    QSet<QString> ids;
    for (const PrinterRowData& data : rows) {
        order.append(data.config.id);
        ids.insert(data.config.id);
    }
    for (auto it = _rows.begin(); it != _rows.end();) {
        if (!ids.contains(it.key())) {
            // deleteLater defers the deletion to the event loop, and hide takes the row out of
            // view at once. erase returns the next position, so the loop advances only in the else
            // branch.
            it.value()->deleteLater();
            it.value()->hide();
            it = _rows.erase(it);
        } else {
            ++it;
        }
    }
    for (const PrinterRowData& data : rows) {
        // operator[] inserts a null entry for a new id, which makeRow then fills. The new row is
        // not in the layout yet; the changed id order below places it.
        PrinterRow*& row = _rows[data.config.id];
        if (!row)
            row = makeRow();
        // setData returns early for unchanged data, so rows whose printers didn't change do no
        // work.
        row->setData(data);
    }
    if (order != _order) {
        for (int i = 0; i < order.size(); ++i) {
            PrinterRow* row = _rows.value(order[i]);
            // For order [a, b] becoming [b, a]: at i=0, b sits at index 1 and is moved to 0, which
            // pushes a to 1, and at i=1 nothing moves. A new row has index -1 and is simply
            // inserted. Every insertion lands before the stretch.
            if (_list->indexOf(row) != i) {
                _list->removeWidget(row);
                _list->insertWidget(i, row);
            }
        }
        _order = order;
    }
    // The counts come from the rows passed in, not from the widgets.
    updateSummary(PrinterCounts::of(rows));
}

QList<PrinterRow*> PrinterTable::rowsInOrder() const {
    QList<PrinterRow*> list;
    for (const QString& id : _order)
        list.append(_rows.value(id));
    return list;
}

void PrinterTable::updateSummary(const PrinterCounts& counts) {
    setCount(_online, counts.online, QStringLiteral(" online"));
    setCount(_attention, counts.attention, QStringLiteral(" need attention"));
    // The attention count is hidden at zero; online and offline show even at zero.
    _attention->setVisible(counts.attention > 0);
    setCount(_offline, counts.offline, QStringLiteral(" offline"));
}

QString PrinterTable::summaryText() const {
    QStringList parts;
    for (QLabel* label : {_online, _attention, _offline}) {
        if (label->isHidden())
            continue;
        QString plain = label->text();
        // After the tags are removed, the text from two characters past the dot is kept, skipping
        // the dot and its space, which leaves text such as "3 online".
        plain.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
        parts.append(plain.mid(plain.indexOf(QChar(0x25CF)) + 2));
    }
    // This gives text such as "2 online, 1 offline", without the hidden attention part.
    return parts.join(QStringLiteral(", "));
}

void PrinterTable::copy(const QString& value, const QString& shown) {
    QGuiApplication::clipboard()->setText(value);
    _note->setText(QStringLiteral("Copied ") + shown);
    _note->show();
    // Each copy stores a new one-second timer in _noteTimer in place of the last one.
    _noteTimer = appClock().singleShot(std::chrono::seconds(1), [this] { _note->hide(); });
}
