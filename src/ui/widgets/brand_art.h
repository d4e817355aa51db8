#pragma once

#include <QIcon>
#include <QPixmap>

// The product's artwork, drawn so the program needs no image files: the white horizontal logo
// and the tray icon (an image file beside the program takes its place when present).
namespace BrandArt {

QPixmap logo(QSize size);
QIcon trayIcon();
// A magnifying glass over a network, in the accent colour (the find-printer dialog's title).
QPixmap searchIcon(QSize size);

} // namespace BrandArt
