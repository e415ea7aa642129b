/*
 * Draws the program's artwork with QPainter into images, so the icon needs no application object.
 * applicationIconImage paints a shaded database drum with a clock over its lower right corner on a
 * transparent square, and applicationIcon gathers that image at each size of ApplicationIconSizes.
 * menuPicture paints 16 × 16 tray pictures on a solid key colour, which then becomes the pixmap's
 * mask. The shared colour constants keep the menu pictures in the icon's palette.
 */
#include "shell/Artwork.h"

#include <QBitmap>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace corvessa {
namespace {

const QColor DrumDark(0x16, 0x47, 0x94);
const QColor DrumMid(0x4a, 0x8c, 0xe8);
const QColor DrumTop(0x9c, 0xc4, 0xf5);
const QColor ClockGreen(0x2e, 0xa0, 0x43);
const QColor ExitRed(0xc6, 0x28, 0x28);

/// A database drum filling `body`.
void drawDrum(QPainter& painter, const QRectF& body) {
    // The top and bottom ellipses are each cap tall, so the straight sides run from cap/2 below
    // the top to cap/2 above the bottom; for a 78-pixel body, cap is 19.5 and the sides start 9.75
    // pixels down.
    const qreal cap = body.height() / 4;
    // The shade runs left to right: lighter at the left edge, mid blue in the middle, dark at the
    // right, which gives the drum its round look.
    QLinearGradient shade(body.topLeft(), body.topRight());
    shade.setColorAt(0, DrumDark.lighter(130));
    shade.setColorAt(0.5, DrumMid);
    shade.setColorAt(1, DrumDark);
    QPainterPath drum;
    drum.moveTo(body.left(), body.top() + cap / 2);
    drum.lineTo(body.left(), body.bottom() - cap / 2);
    // Qt angles run counterclockwise from three o'clock, so sweeping 180 degrees from 180 traces
    // the bottom ellipse's lower half from left to right.
    drum.arcTo(QRectF(body.left(), body.bottom() - cap, body.width(), cap), 180, 180);
    drum.lineTo(body.right(), body.top() + cap / 2);
    // This negative sweep goes clockwise along the top ellipse's lower edge back to the left side;
    // the lighter top ellipse drawn afterwards covers that edge.
    drum.arcTo(QRectF(body.left(), body.top(), body.width(), cap), 0, -180);
    painter.setPen(Qt::NoPen);
    painter.setBrush(shade);
    painter.drawPath(drum);
    painter.setBrush(DrumTop);
    painter.drawEllipse(QRectF(body.left(), body.top(), body.width(), cap));
}

/// A green clock face centred at `centre`.
void drawClock(QPainter& painter, const QPointF& centre, qreal radius) {
    painter.setPen(QPen(Qt::white, radius / 5));
    painter.setBrush(ClockGreen);
    painter.drawEllipse(centre, radius, radius);
    painter.setPen(QPen(Qt::white, radius / 4, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(centre, centre + QPointF(0, -radius * 0.6));
    painter.drawLine(centre, centre + QPointF(radius * 0.45, radius * 0.25));
}

} // namespace

QImage applicationIconImage(int size) {
    // A premultiplied alpha format, so the antialiased edges blend onto the transparent ground.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // The drum spans 8–70 % across and 4–82 % down; the clock at 70 % with radius 27 % overlaps
    // its corner and reaches 97 %, so at 16 pixels its edge stays at 15.52.
    drawDrum(painter, QRectF(s * 0.08, s * 0.04, s * 0.62, s * 0.78));
    drawClock(painter, QPointF(s * 0.70, s * 0.70), s * 0.27);
    painter.end();
    return image;
}

QIcon applicationIcon() {
    QIcon icon;
    for (int size : ApplicationIconSizes)
        icon.addPixmap(QPixmap::fromImage(applicationIconImage(size)));
    return icon;
}

QPixmap menuPicture(MenuPicture picture) {
    const QColor key(0xff, 0x00, 0xff);
    // The format has no alpha channel, so transparency comes only from the mask built at the end.
    QImage image(16, 16, QImage::Format_RGB888);
    image.fill(key);
    QPainter painter(&image);
    // no antialiasing: blended edges would mix with the transparent colour
    switch (picture) {
    case MenuPicture::ShowWindow:
        // a small window with a blue title bar
        painter.setPen(DrumDark);
        painter.setBrush(Qt::white);
        painter.drawRect(1, 2, 13, 11);
        painter.fillRect(2, 3, 12, 3, DrumMid);
        painter.fillRect(4, 8, 6, 1, DrumDark);
        painter.fillRect(4, 10, 8, 1, DrumDark);
        break;
    case MenuPicture::Autostart:
        // a green power symbol
        painter.setPen(QPen(ClockGreen, 2, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        // Angles here are in sixteenths of a degree: starting at 120 and sweeping 300 leaves a
        // 60-degree gap centred at the top, where the line below stands.
        painter.drawArc(QRectF(2.5, 3, 11, 11), 120 * 16, 300 * 16);
        painter.drawLine(QPointF(8, 1.5), QPointF(8, 8));
        break;
    case MenuPicture::BackupNow:
        // a blue drum with a green arrow into it
        painter.setPen(Qt::NoPen);
        painter.setBrush(DrumMid);
        painter.drawRect(2, 7, 9, 8);
        painter.setBrush(DrumTop);
        painter.drawRect(2, 5, 9, 2);
        painter.setPen(QPen(ClockGreen, 2));
        painter.drawLine(QPointF(12.5, 1), QPointF(12.5, 9));
        painter.setPen(Qt::NoPen);
        painter.setBrush(ClockGreen);
        painter.drawPolygon(QPolygonF({QPointF(9.5, 8), QPointF(15.5, 8), QPointF(12.5, 12)}));
        break;
    case MenuPicture::Exit:
        // a red cross
        painter.setPen(QPen(ExitRed, 2.5, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
        painter.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
        break;
    }
    painter.end();
    QPixmap pixmap = QPixmap::fromImage(image);
    // Each picture here leaves the bottom-left pixel unpainted, so it still holds the key colour,
    // and every pixel of that colour becomes transparent.
    pixmap.setMask(pixmap.createMaskFromColor(image.pixelColor(0, 15)));
    return pixmap;
}

} // namespace corvessa
