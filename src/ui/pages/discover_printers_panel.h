#pragma once

#include <QWidget>

#include <optional>

#include <qcoro/qcorotask.h>

#include "discovery/discovery_summary.h"

class PrinterOnboarding;
class QLabel;
class QPushButton;

// The Tools page's "Discover Printers": a scan of every make that moves configured printers to
// the address where they are found and reconnects the others, then tells the user what it did.
// The button waits while the bridge scans; the bridge's progress text shows meanwhile.
class DiscoverPrintersPanel : public QWidget {
    Q_OBJECT
public:
    explicit DiscoverPrintersPanel(PrinterOnboarding& bridge, QWidget* parent = nullptr);

    QPushButton* button() const { return _button; }
    QLabel* statusLabel() const { return _status; }
    void discover();

private:
    QCoro::Task<void> run();
    void refresh();

    PrinterOnboarding& _bridge;
    std::optional<DiscoverySummary> _summary;
    std::optional<QString> _error;
    QPushButton* _button = nullptr;
    QWidget* _spinner = nullptr;
    QLabel* _status = nullptr;
};
