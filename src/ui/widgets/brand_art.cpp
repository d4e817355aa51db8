/*
 * Draws the brand graphics in code: a rounded-square mark, a logo of that mark with a word beside
 * it, a tray icon and a magnifier icon. The logo and search icons are rendered at the screen's
 * device pixel ratio so they stay sharp on high-density displays.
 */
#include "ui/widgets/brand_art.h"

#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>

namespace {

// Only the box's width is used, so the box is expected to be square. The corner radius is 22% of
// the width. Three dark bars are then painted over the tile: top, left and bottom, each 14% thick
// and 52% long, starting 24% in. Together they form a bracket open to the right.
void drawMark(QPainter& p, const QRectF& box, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(box, box.width() * 0.22, box.width() * 0.22);
    p.setBrush(QColor(0x12, 0x12, 0x12));
    const qreal w = box.width();
    p.drawRect(QRectF(box.left() + w * 0.24, box.top() + w * 0.24, w * 0.52, w * 0.14));
    p.drawRect(QRectF(box.left() + w * 0.24, box.top() + w * 0.24, w * 0.14, w * 0.52));
    p.drawRect(QRectF(box.left() + w * 0.24, box.top() + w * 0.62, w * 0.52, w * 0.14));
}

} // namespace

namespace BrandArt {

QPixmap logo(QSize size) {
    // With no QGuiApplication the ratio falls back to 1.0. At ratio 2, a 200×32 logo is drawn on a
    // 400×64 pixmap and still laid out in 200×32 logical units.
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal h = size.height();
    // The mark is a square as tall as the logo. The word starts at 1.25 heights, in a font half
    // the height: for a height of 32 that is 32×32, text from x = 40, at 16 px.
    drawMark(p, QRectF(0, 0, h, h), Qt::white);
    QFont font;
    font.setPixelSize(int(h * 0.5));
    font.setBold(true);
    font.setLetterSpacing(QFont::PercentageSpacing, 100);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(h * 1.25, 0, size.width() - h * 1.25, h), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("BREVANT"));
    return pixmap;
}

QIcon trayIcon() {
    // An icon file under assets next to the executable takes precedence; otherwise a 64 px
    // accent-coloured mark, inset 4 px, is drawn.
    const QString file = QCoreApplication::applicationDirPath() + QStringLiteral("/assets/tray_icon.png");
    if (QFile::exists(file))
        return QIcon(file);
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    drawMark(p, QRectF(4, 4, 56, 56), QColor(0x4D, 0xA3, 0xFF));
    return QIcon(pixmap);
}

QPixmap searchIcon(QSize size) {
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width();
    const qreal h = size.height();
    QPen pen(QColor(0x4D, 0xA3, 0xFF));
    // The stroke scales with width but never drops below 1.5: a 24 px icon gets 2.4, a 12 px one
    // gets 1.5.
    pen.setWidthF(std::max<qreal>(1.5, w / 10));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    // The lens covers 55% of the box from a 10% offset. The handle runs from 58% to 90% along the
    // diagonal, starting just inside the lens edge.
    p.drawEllipse(QRectF(w * 0.1, h * 0.1, w * 0.55, h * 0.55));
    p.drawLine(QPointF(w * 0.58, h * 0.58), QPointF(w * 0.9, h * 0.9));
    return pixmap;
}

} // namespace BrandArt
