#pragma once

#include <QFrame>

class RorediManager;

// Shown above the printer list only while the operating system keeps the bridge off the local
// network.
class LocalNetworkBanner : public QFrame {
    Q_OBJECT
public:
    explicit LocalNetworkBanner(RorediManager& manager, QWidget* parent = nullptr);
    void refresh();

private:
    RorediManager& _manager;
};
