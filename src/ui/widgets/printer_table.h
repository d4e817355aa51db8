#pragma once

#include <QMap>
#include <QWidget>

#include "core/clock.h"
#include "ui/widgets/printer_row_data.h"

class PrinterRow;
class QLabel;
class QScrollArea;
class QVBoxLayout;

// The list of configured printers: a summary line, the column headings and one row per printer.
// setRows() keeps the row of every printer that stays (its widgets, the scroll position and the
// focus survive); only new printers get a new row.
class PrinterTable : public QWidget {
    Q_OBJECT
public:
    explicit PrinterTable(QWidget* parent = nullptr);

    // Rows in the order to show.
    void setRows(const QList<PrinterRowData>& rows);
    PrinterRow* rowFor(const QString& id) const { return _rows.value(id); }
    QList<PrinterRow*> rowsInOrder() const;
    QScrollArea* scrollArea() const { return _scroll; }
    QString summaryText() const;
    // The "Copied …" note, shown for a second after a copy.
    QLabel* copyNote() const { return _note; }

signals:
    void modelRequested(const QString& id);
    void unbindRequested(const QString& id);
    void findRequested(const QString& id);
    void accessCodeRequested(const QString& id);
    void reregisterRequested(const QString& id);
    void devModeRequested(const QString& id);
    void cameraRequested(const QString& id);

private:
    PrinterRow* makeRow();
    void copy(const QString& value, const QString& shown);
    void updateSummary(const PrinterCounts& counts);

    QLabel* _online = nullptr;
    QLabel* _attention = nullptr;
    QLabel* _offline = nullptr;
    QLabel* _note = nullptr;
    QScrollArea* _scroll = nullptr;
    QVBoxLayout* _list = nullptr;
    QMap<QString, PrinterRow*> _rows;
    QList<QString> _order;
    Timer _noteTimer;
};
