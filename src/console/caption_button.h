// A push button whose caption wraps onto further lines at word boundaries when it does not
// fit on one line, as a classic command button's does ("Restart module" on an 89 px wide
// button). Wrapped lines are set one em apart (SimSun's own line height: its ascent plus
// descent is one em), so a stand-in face with a taller line box still fits the same
// buttons. text() is unchanged; only the drawing wraps. Captions carry no mnemonic.
#ifndef TVM_CONSOLE_CAPTION_BUTTON_H
#define TVM_CONSOLE_CAPTION_BUTTON_H

#include <QPushButton>
#include <QRectF>

namespace tvm {

class CaptionButton : public QPushButton {
    Q_OBJECT
public:
    explicit CaptionButton(QWidget* parent = nullptr);

    // Where the caption may be drawn: the button less its 1 px bevel.
    QRect CaptionRect() const;
    // The area the laid-out caption takes: every line's text width by its line pitch.
    QRectF CaptionBounds() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tvm

#endif  // TVM_CONSOLE_CAPTION_BUTTON_H
