#pragma once

#include <QWidget>

#include <functional>

#include "core/clock.h"

class DesktopAgent;
class DiscoverPrintersPanel;
class LogView;
class PrinterOnboarding;
class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class RorediManager;

// Maintenance (restart every bridge), launch at login, and diagnostics for support: the live
// log, a copy of the diagnostics and a zip archive of logs and diagnostics.
class ToolsPage : public QWidget {
    Q_OBJECT
public:
    ToolsPage(RorediManager& manager, DesktopAgent& agent, QWidget* parent = nullptr);

    QCheckBox* launchAtLoginSwitch() const { return _launch; }
    QPushButton* saveLogsButton() const { return _saveLogs; }
    LogView* logView() const { return _log; }
    QLabel* messageBar() const { return _message; }

    // Offers "Discover Printers" over this bridge (above "Restart All Roredis").
    void setOnboarding(PrinterOnboarding& bridge);
    DiscoverPrintersPanel* discoverPanel() const { return _discover; }

    void copyDiagnostics();
    // Folders tried in order for the archive; tests replace them.
    void setArchiveFolders(QStringList folders) { _folders = std::move(folders); }
    // Shows a saved archive to the user; tests replace it.
    void setRevealer(std::function<void(const QString&)> reveal) { _reveal = std::move(reveal); }
    // Writes the archive; on failure copies the diagnostics instead. Returns the path, or empty.
    QString saveLogs();

private:
    bool copyToClipboard();
    void showMessage(const QString& text, Duration duration);

    RorediManager& _manager;
    DesktopAgent& _agent;
    QVBoxLayout* _maintenance = nullptr;
    DiscoverPrintersPanel* _discover = nullptr;
    QCheckBox* _launch = nullptr;
    QPushButton* _saveLogs = nullptr;
    LogView* _log = nullptr;
    QLabel* _message = nullptr;
    QStringList _folders;
    std::function<void(const QString&)> _reveal;
    Timer _messageTimer;
};
