// Draws the updater's icon (a flash chip receiving a downward arrow) at 16, 32 and 48 pixels
// and writes res/icon-<size>.png. Run by hand when the icon's design changes:
//   ninja -C build fu-make-icon && QT_QPA_PLATFORM=offscreen build/bin/fu-make-icon res
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

namespace {

QImage DrawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const double s = size / 48.0;  // designed on a 48-pixel grid

    // Background: a rounded square in deep blue.
    QLinearGradient background(0, 0, 0, size);
    background.setColorAt(0, QColor(0x2B, 0x6C, 0xB0));
    background.setColorAt(1, QColor(0x1A, 0x3F, 0x73));
    p.setPen(Qt::NoPen);
    p.setBrush(background);
    p.drawRoundedRect(QRectF(1 * s, 1 * s, 46 * s, 46 * s), 9 * s, 9 * s);

    // The chip: a light body with pins on both sides.
    const QRectF chip(12 * s, 22 * s, 24 * s, 18 * s);
    p.setBrush(QColor(0xE8, 0xEE, 0xF4));
    const int pins = size >= 32 ? 4 : 2;
    for (int i = 0; i < pins; ++i) {
        double y = chip.top() + (i + 0.5) * chip.height() / pins - 1.5 * s;
        p.drawRect(QRectF(chip.left() - 5 * s, y, 5 * s, 3 * s));
        p.drawRect(QRectF(chip.right(), y, 5 * s, 3 * s));
    }
    p.drawRoundedRect(chip, 2 * s, 2 * s);
    if (size >= 32) {
        p.setBrush(QColor(0x1A, 0x3F, 0x73));
        p.drawEllipse(QPointF(chip.left() + 4 * s, chip.bottom() - 4 * s), 1.8 * s, 1.8 * s);
    }

    // The arrow: orange, pointing down into the chip.
    QPainterPath arrow;
    arrow.moveTo(20 * s, 5 * s);
    arrow.lineTo(28 * s, 5 * s);
    arrow.lineTo(28 * s, 17 * s);
    arrow.lineTo(34 * s, 17 * s);
    arrow.lineTo(24 * s, 30 * s);
    arrow.lineTo(14 * s, 17 * s);
    arrow.lineTo(20 * s, 17 * s);
    arrow.closeSubpath();
    p.setBrush(QColor(0xF5, 0x9E, 0x1B));
    p.setPen(QPen(QColor(0x7A, 0x45, 0x00), std::max(1.0, 1.2 * s)));
    p.drawPath(arrow);
    return image;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    for (int size : {16, 32, 48}) {
        const QString path = QStringLiteral("%1/icon-%2.png").arg(folder).arg(size);
        if (!DrawIcon(size).save(path, "PNG")) {
            std::fprintf(stderr, "fu-make-icon: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
