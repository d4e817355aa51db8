#pragma once

#include <QString>

#include "printers/camera_health.h"

class QDialog;
class QWidget;

// The small confirmations and explanations that the printers table opens. Each returns a dialog
// that is not yet shown (deleted on close); the confirmations accept on their action button.
namespace PrinterNoticeDialogs {

QDialog* unbind(QWidget* parent);
QDialog* reregister(const QString& label, QWidget* parent);
QDialog* developerMode(const QString& label, QWidget* parent);
QDialog* camera(const QString& label, const QString& address, const CameraHealth& health, QWidget* parent);
// "Ostrel Cloud login required"; accepting means "Open Credentials".
QDialog* loginRequired(QWidget* parent);

} // namespace PrinterNoticeDialogs
