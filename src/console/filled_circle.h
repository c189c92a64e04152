// A filled circle shape: solid fill colour, one-pixel outline.
#ifndef TVM_CONSOLE_FILLED_CIRCLE_H
#define TVM_CONSOLE_FILLED_CIRCLE_H

#include <QColor>
#include <QWidget>

namespace tvm {

class FilledCircle : public QWidget {
    Q_OBJECT
public:
    explicit FilledCircle(QWidget* parent = nullptr);
    QColor FillColor() const { return fill_; }
    void SetFillColor(const QColor& colour);
    QColor BorderColor() const { return border_; }
    void SetBorderColor(const QColor& colour);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    QColor border_;
};

}  // namespace tvm

#endif  // TVM_CONSOLE_FILLED_CIRCLE_H
