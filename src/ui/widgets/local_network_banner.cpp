/*
 * Shows a warning card with a title, an explanation and a button that asks the platform to open
 * its local network privacy settings. refresh shows or hides the card from the manager's
 * localNetworkBlocked flag. The constructor calls refresh once so the card starts in the right
 * state. The card does not watch the manager, so callers must call refresh again whenever that
 * flag may have changed.
 */
#include "ui/widgets/local_network_banner.h"

#include "core/task_runner.h"
#include "platform/open_url.h"
#include "services/roredi_manager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

LocalNetworkBanner::LocalNetworkBanner(RorediManager& manager, QWidget* parent)
    : QFrame(parent), _manager(manager) {
    setObjectName(QStringLiteral("card"));
    // The object name limits this border rule to the card frame itself, so its child labels and
    // button don't take it.
    setStyleSheet(QStringLiteral("QFrame#card { border-color: #E89B3C; }"));
    auto* row = new QHBoxLayout(this);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("Roredi isn't allowed on your local network"));
    title->setStyleSheet(QStringLiteral("font-weight: 600; color: #E89B3C;"));
    auto* body = new QLabel(
        QStringLiteral("macOS is blocking it from reaching your printers. In System Settings \u2192 Privacy "
                       "& Security \u2192 Local "
                       "Network, turn on Brevant Roredi. Printers reconnect on their own once it's on."));
    body->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(body);
    row->addLayout(texts, 1);
    auto* open = new QPushButton(QStringLiteral("Open Settings"));
    connect(open, &QPushButton::clicked, this, [] {
        // The lambda captures nothing and uses no state of the banner. It hands openUrl's result
        // to spawn along with a text that names the action.
        spawn(openUrl(QStringLiteral(
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_LocalNetwork")),
              QStringLiteral("open the local network settings"));
    });
    row->addWidget(open, 0, Qt::AlignVCenter);
    refresh();
}

void LocalNetworkBanner::refresh() {
    setVisible(_manager.localNetworkBlocked());
}
