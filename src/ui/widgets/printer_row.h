#pragma once

#include <QWidget>

#include "ui/widgets/printer_row_data.h"

class ChipButton;
class ClickableLabel;
class QLabel;
class QToolButton;

// One printer in the printers table. Its widgets are made once; setData() changes only what
// differs, so a status change never rebuilds the row.
class PrinterRow : public QWidget {
    Q_OBJECT
public:
    explicit PrinterRow(QWidget* parent = nullptr);

    void setData(const PrinterRowData& data);
    const PrinterRowData& data() const { return _data; }
    QString printerId() const { return _data.config.id; }

    // Widths of the six columns, shared by the heading and every row.
    static QList<int> columnStretches();

signals:
    // value: the raw text to copy; shown: how the note names it ("IP 127.0.0.1" for addresses).
    void copyRequested(const QString& value, const QString& shown);
    void modelRequested(const QString& id);
    void unbindRequested(const QString& id);
    void findRequested(const QString& id);
    void accessCodeRequested(const QString& id);
    void reregisterRequested(const QString& id);
    void devModeRequested(const QString& id);
    void cameraRequested(const QString& id);

private:
    QWidget* buildSerialCell();
    QWidget* buildModelCell();
    void apply();

    PrinterRowData _data;
    bool _hasData = false;
    QLabel* _dot = nullptr;
    ClickableLabel* _serial = nullptr;
    ClickableLabel* _lanSerial = nullptr;
    ChipButton* _devMode = nullptr;
    ChipButton* _find = nullptr;
    ChipButton* _accessCode = nullptr;
    ChipButton* _reregister = nullptr;
    ChipButton* _camera = nullptr;
    ClickableLabel* _model = nullptr;
    QLabel* _modelSubtitle = nullptr;
    ClickableLabel* _status = nullptr;
    QLabel* _registered = nullptr;
    QLabel* _lastOnline = nullptr;
    QToolButton* _unbind = nullptr;
};
