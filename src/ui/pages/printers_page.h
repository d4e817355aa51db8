#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/printer_config.h"

class LocalNetworkBanner;
class PrinterOnboarding;
class PrinterTable;
class QStackedWidget;
class RorediManager;

// The main page: every configured printer with its state and the fixes it calls for. Follows the
// manager's changed() signal, updating only the rows that changed: a change redraws at once when
// the last redraw is refreshInterval old, else once when that interval is over, so hundreds of
// printers reporting every second cost a few redraws a second.
class PrintersPage : public QWidget {
    Q_OBJECT
public:
    PrintersPage(RorediManager& manager, std::function<void()> onAddPrinter,
                 std::function<void()> onOpenCredentials, QWidget* parent = nullptr);

    static constexpr Duration refreshInterval = std::chrono::milliseconds(250);

    PrinterTable* table() const { return _table; }
    // The bridge behind the find-printer and access-code dialogs.
    void setOnboarding(PrinterOnboarding* bridge) { _onboarding = bridge; }
    void refresh();

private:
    void onManagerChanged();
    void editModel(const QString& id);
    void findPrinter(const QString& id);
    void updateAccessCode(const QString& id);
    std::optional<PrinterConfig> printerFor(const QString& id) const;
    void confirmUnbind(const QString& id);
    void confirmReregister(const QString& id);
    void explainDeveloperMode(const QString& id);
    void showCamera(const QString& id);
    QString labelOf(const QString& id) const;

    RorediManager& _manager;
    std::function<void()> _onAddPrinter;
    std::function<void()> _onOpenCredentials;
    LocalNetworkBanner* _banner = nullptr;
    QStackedWidget* _body = nullptr;
    PrinterTable* _table = nullptr;
    QWidget* _credentialsNotice = nullptr;
    PrinterOnboarding* _onboarding = nullptr;
    std::optional<qint64> _lastRefreshMs;
    Timer _pendingRefresh;
};
