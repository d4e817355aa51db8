/*
 * Checks the desktop agent's window handling and the launch-at-login store on their own, with no
 * application shell. The first test attaches a plain widget and toggles it through the tray
 * handler. The second drives LaunchAtLogin against a temporary autostart folder and reads the
 * entry file it writes.
 */
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QWidget>

#include "ui/desktop_agent.h"

TEST(DesktopAgent, WindowOptionsAndTrayToggle) {
    DesktopAgent agent;
    agent.initialize();
    QWidget window;
    window.showMaximized();
    // Attaching sets the title and minimum size and clears the maximized state; show() then
    // applies the 1100 by 720 default size.
    agent.attachWindow(&window);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Brevant Roredi"));
    EXPECT_EQ(window.minimumSize(), QSize(900, 600));
    EXPECT_FALSE(window.windowState() & Qt::WindowMaximized);
    agent.show();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.size(), QSize(1100, 720));
    agent.onTrayIconMouseDown();
    EXPECT_FALSE(window.isVisible());
    agent.onTrayIconMouseDown();
    EXPECT_TRUE(window.isVisible());
    // No tray here: closing may not leave an invisible program behind.
    EXPECT_EQ(agent.trayIcon(), nullptr);
    EXPECT_TRUE(window.close());
}

TEST(LaunchAtLogin, WritesAQuotedAutostartEntryAndReadsTheRealSetting) {
    QTemporaryDir dir;
    // The path holds a quote, a dollar sign, a space and a percent sign, which the Exec line must
    // escape. The expected text shows each `"` written as `\\"`, `$` as `\\$`, and `%` doubled,
    // with the whole value in quotes.
    const QString exe = QStringLiteral("/opt/My \"Apps\"/$HOME/roredi 100%");
    LaunchAtLogin login(QStringLiteral("Brevant Roredi"), exe, dir.path() + QStringLiteral("/autostart"));
    EXPECT_FALSE(login.isEnabled());
    login.setEnabled(true);
    EXPECT_TRUE(login.isEnabled());
    QFile entry(login.entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nName=Brevant Roredi\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/My \\\\\"Apps\\\\\"/\\\\$HOME/roredi 100%%\"\n")))
        << text.toStdString();
    entry.close();

    // The user switched it off in the desktop's own settings.
    ASSERT_TRUE(entry.open(QIODevice::Append));
    entry.write("Hidden=true\n");
    entry.close();
    EXPECT_FALSE(login.isEnabled());

    login.setEnabled(false);
    EXPECT_FALSE(QFile::exists(login.entryPath()));
    // A second disable with no file left must be harmless, and a path containing a newline yields
    // no Exec value.
    login.setEnabled(false);
    EXPECT_EQ(LaunchAtLogin::execValue(QStringLiteral("/a\nb")), QString());
}
