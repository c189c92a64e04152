/*
 * Draws an antialiased ellipse with a one-pixel border. The fill starts in the palette's
 * ButtonText colour and the border in its Window colour. Each setter stores the colour and
 * schedules a repaint.
 */
#include "filled_circle.h"

#include <QPainter>

namespace tvm {

FilledCircle::FilledCircle(QWidget* parent)
    : QWidget(parent),
      fill_(palette().color(QPalette::ButtonText)),
      border_(palette().color(QPalette::Window)) {}

void FilledCircle::SetFillColor(const QColor& colour) {
    fill_ = colour;
    update();
}

void FilledCircle::SetBorderColor(const QColor& colour) {
    border_ = colour;
    update();
}

void FilledCircle::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(border_);
    painter.setBrush(fill_);
    // Shrinking the rectangle by 1 px keeps the right and bottom edges of the outline inside the
    // widget.
    painter.drawEllipse(rect().adjusted(0, 0, -1, -1));
}

}  // namespace tvm
