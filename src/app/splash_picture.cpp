#include "splash_picture.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <numbers>

namespace tvm {
namespace {

QFont SansFont(int pixelSize, int weight = QFont::Normal) {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

void DrawBackground(QPainter& p) {
    QLinearGradient sky(0, 0, 0, kSplashPictureHeight);
    sky.setColorAt(0.0, QColor(12, 38, 92));
    sky.setColorAt(1.0, QColor(4, 14, 40));
    p.fillRect(QRect(0, 0, kSplashPictureWidth, kSplashPictureHeight), sky);

    // A faint grid, like a chart recorder's paper.
    p.setPen(QPen(QColor(255, 255, 255, 14), 1));
    for (int x = 0; x < kSplashPictureWidth; x += 40) {
        p.drawLine(x, 0, x, kSplashPictureHeight);
    }
    for (int y = 0; y < kSplashPictureHeight; y += 40) {
        p.drawLine(0, y, kSplashPictureWidth, y);
    }

    // Two traces: temperature (warm) and humidity (cool).
    const auto trace = [&p](const QColor& colour, double base, double amp, double period,
                            double phase) {
        QPainterPath path;
        for (int x = 0; x <= kSplashPictureWidth; x += 4) {
            const double y =
                base + amp * std::sin(2 * std::numbers::pi * x / period + phase) +
                amp * 0.35 * std::sin(2 * std::numbers::pi * x / (period / 3.1) + phase * 2);
            if (x == 0) {
                path.moveTo(x, y);
            } else {
                path.lineTo(x, y);
            }
        }
        p.setPen(QPen(colour, 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    };
    p.setRenderHint(QPainter::Antialiasing);
    trace(QColor(255, 120, 60, 150), 520, 26, 520, 0.4);
    trace(QColor(90, 200, 255, 150), 560, 20, 430, 2.1);
}

void DrawTransmitter(QPainter& p) {
    // A soft glow behind the unit.
    QRadialGradient glow(QPointF(595, 260), 260);
    glow.setColorAt(0.0, QColor(80, 160, 255, 40));
    glow.setColorAt(1.0, QColor(80, 160, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(595, 260), 260, 260);

    // Enclosure.
    const QRectF body(470, 110, 250, 300);
    QLinearGradient shell(body.topLeft(), body.topRight());
    shell.setColorAt(0.0, QColor(236, 239, 244));
    shell.setColorAt(1.0, QColor(180, 188, 200));
    p.setPen(QPen(QColor(60, 70, 90), 2));
    p.setBrush(shell);
    p.drawRoundedRect(body, 22, 22);

    // Display.
    const QRectF lcd(500, 150, 190, 120);
    p.setPen(QPen(QColor(40, 50, 60), 2));
    p.setBrush(QColor(24, 40, 30));
    p.drawRoundedRect(lcd, 8, 8);
    p.setPen(QColor(120, 255, 160));
    p.setFont(SansFont(40, QFont::Bold));
    p.drawText(QRectF(lcd.left(), lcd.top() + 6, lcd.width() - 14, 56),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("23.5\u2103"));
    p.setFont(SansFont(30, QFont::Bold));
    p.drawText(QRectF(lcd.left(), lcd.top() + 62, lcd.width() - 14, 46),
               Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("45.2%RH"));

    // Status lamps and the name plate.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 220, 90));
    p.drawEllipse(QPointF(515, 300), 7, 7);
    p.setBrush(QColor(250, 180, 40));
    p.drawEllipse(QPointF(540, 300), 7, 7);
    p.setPen(QColor(40, 50, 70));
    p.setFont(SansFont(22, QFont::Bold));
    p.drawText(QRectF(560, 286, 140, 30), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("TVM84-H"));
    p.setFont(SansFont(13));
    p.drawText(QRectF(490, 330, 210, 24), Qt::AlignCenter,
               QStringLiteral("RS-485  \u00b7  Modbus RTU"));

    // Terminal block along the bottom of the enclosure.
    p.setPen(QPen(QColor(60, 70, 90), 1.5));
    p.setBrush(QColor(40, 120, 70));
    p.drawRoundedRect(QRectF(510, 366, 170, 28), 4, 4);
    p.setBrush(QColor(200, 200, 200));
    for (int i = 0; i < 4; ++i) {
        p.drawEllipse(QPointF(535 + i * 40, 380), 8, 8);
    }

    // Sensor probe below, with its vent slots.
    p.setBrush(QColor(210, 214, 222));
    p.setPen(QPen(QColor(60, 70, 90), 2));
    p.drawRect(QRectF(580, 410, 30, 40));
    p.drawRoundedRect(QRectF(570, 450, 50, 90), 12, 12);
    p.setPen(QPen(QColor(90, 100, 120), 2));
    for (int i = 0; i < 5; ++i) {
        const double y = 470 + i * 13;
        p.drawLine(QPointF(582, y), QPointF(608, y));
    }
}

void DrawTitles(QPainter& p) {
    p.setPen(Qt::white);
    p.setFont(SansFont(64, QFont::Bold));
    p.drawText(QRectF(50, 120, 420, 80), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("TVM84-H"));
    p.setPen(QColor(170, 205, 255));
    p.setFont(SansFont(24));
    p.drawText(QRectF(52, 200, 420, 34), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Temperature & Humidity"));
    p.drawText(QRectF(52, 234, 420, 34), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Transmission Module"));
    p.setPen(QPen(QColor(255, 140, 60), 4));
    p.drawLine(QPointF(54, 286), QPointF(190, 286));
    p.setPen(QColor(220, 230, 245));
    p.setFont(SansFont(18));
    p.drawText(QRectF(52, 304, 420, 30), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Configuration & Test Console"));
    p.setPen(QColor(150, 170, 200));
    p.setFont(SansFont(14));
    p.drawText(QRectF(52, 340, 420, 24), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Modbus RTU  \u00b7  300 \u2013 115200 bit/s"));
}

}  // namespace

QPixmap DrawSplashPicture() {
    QPixmap picture(kSplashPictureWidth, kSplashPictureHeight);
    QPainter p(&picture);
    DrawBackground(p);
    DrawTransmitter(p);
    DrawTitles(p);
    p.end();
    return picture;
}

}  // namespace tvm
