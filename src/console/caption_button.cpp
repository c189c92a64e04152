/*
 * Draws a push button's caption itself so that it wraps at word boundaries. LayOut places the text
 * with a QTextLayout across the caption area, sets the lines a fixed pitch apart, and centres the
 * whole block vertically. paintEvent has the style draw the button with no text, then draws the
 * laid-out caption over it. CaptionBounds runs the same layout on the unshifted area, so it
 * reports where an unpressed caption lands.
 */
#include "caption_button.h"

#include <QFontInfo>
#include <QFontMetricsF>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QTextLayout>

#include <algorithm>
#include <memory>

namespace tvm {
namespace {

// The caption laid out to width: lines centred, pitch apart, the block centred in area.
struct Laid {
    // Owned by the result and drawn after LayOut returns, so it must outlive the call.
    std::unique_ptr<QTextLayout> layout;
    // Union of the line boxes, each one pitch tall and as wide as its text.
    QRectF bounds;
};

Laid LayOut(const QString& caption, const QFont& font, const QRect& area) {
    Laid laid{std::make_unique<QTextLayout>(caption, font), QRectF()};
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WordWrap);
    laid.layout->setTextOption(option);
    laid.layout->setCacheEnabled(true);

    const QFontMetricsF metrics(font);
    const qreal em = QFontInfo(font).pixelSize();
    // pitch is the smaller of the font's line spacing and its pixel size, for example 14.6 and 12
    // give 12. When the pixel size is not positive, the line spacing is used alone.
    const qreal pitch = em > 0 ? std::min<qreal>(metrics.lineSpacing(), em) : metrics.lineSpacing();
    laid.layout->beginLayout();
    int count = 0;
    for (QTextLine line = laid.layout->createLine(); line.isValid();
         line = laid.layout->createLine()) {
        // Every line gets the full area width, and the AlignHCenter option centres its text inside
        // it. createLine returns an invalid line once all the text is placed, which ends the loop,
        // so count ends up as the number of lines.
        line.setLineWidth(area.width());
        ++count;
    }
    laid.layout->endLayout();

    // The block is centred even when it is taller than the area. For example, a height of 20 with
    // 2 lines at pitch 12 starts the block 2 px above the area's top.
    const qreal top = area.top() + (area.height() - count * pitch) / 2;
    for (int i = 0; i < count; ++i) {
        QTextLine line = laid.layout->lineAt(i);
        // The line's own box centred on its pitch-high slot.
        line.setPosition(QPointF(0, top + i * pitch + (pitch - line.height()) / 2));
        // The width of the text itself rather than of the line, so bounds covers only what is
        // drawn.
        const qreal width = line.naturalTextWidth();
        // The first union with the empty QRectF yields the line's own box.
        laid.bounds |=
            QRectF(area.left() + (area.width() - width) / 2, top + i * pitch, width, pitch);
    }
    return laid;
}

}  // namespace

CaptionButton::CaptionButton(QWidget* parent) : QPushButton(parent) {}

QRect CaptionButton::CaptionRect() const {
    // Insets 1 px on each side.
    return rect().adjusted(1, 1, -1, -1);
}

QRectF CaptionButton::CaptionBounds() const {
    // Lays the text out afresh on every call. No layout is kept between calls.
    return LayOut(text(), font(), CaptionRect()).bounds;
}

void CaptionButton::paintEvent(QPaintEvent* /*event*/) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // With no text, the style paints only the frame and the face; the caption is drawn below by
    // the layout.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);

    QRect area = CaptionRect();
    // A pressed or checked button shifts the caption by the style's own metrics, as the style
    // would shift a caption it drew itself.
    if (option.state & (QStyle::State_Sunken | QStyle::State_On)) {
        area.translate(style()->pixelMetric(QStyle::PM_ButtonShiftHorizontal, &option, this),
                       style()->pixelMetric(QStyle::PM_ButtonShiftVertical, &option, this));
    }
    const Laid laid = LayOut(text(), font(), area);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    // The lines already carry absolute y positions from LayOut, so only the x offset is added
    // here.
    laid.layout->draw(&painter, QPointF(area.left(), 0));
}

}  // namespace tvm
