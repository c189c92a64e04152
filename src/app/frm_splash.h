// frmSplash: the borderless start-up picture with the banner and the maker's link. It shows
// the main window 15 ticks (1.5 s) after it first becomes active and closes itself at tick
// 20 (2 s); a click on the picture hands over at once.
//
// The count stands still while the main window loads. Its load may hold a modal box
// ("Serial port not found!") for as long as the operator takes to read it; the box's own
// event loop would otherwise deliver ticks 16..20 and close the splash under it. Timeline
// with the box open from 1.5 s to 4.2 s: tick 15 at 1.5 s (count paused), box closed and
// main window shown at 4.2 s (count resumed), ticks 16..20 at 4.3..4.7 s, closed at 4.7 s.
#ifndef TVM_APP_FRM_SPLASH_H
#define TVM_APP_FRM_SPLASH_H

#include "clock.h"

#include <QColor>
#include <QPixmap>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>

class QGroupBox;
class QLabel;

namespace tvm {

class frmSplash : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTickMs = 100;
    static constexpr std::int32_t kShowMainTick = 15;
    static constexpr std::int32_t kCloseTick = 20;

    // showMainWindow loads and shows the main window; the splash calls it at most once.
    // openUrl receives the link's address (empty: the desktop's handler). clock must outlive
    // the splash.
    frmSplash(Clock& clock, std::function<void()> showMainWindow,
              std::function<void(const QUrl&)> openUrl = {}, QWidget* parent = nullptr);
    ~frmSplash() override;
    frmSplash(const frmSplash&) = delete;
    frmSplash& operator=(const frmSplash&) = delete;

    // The banner: product line, maker's company name, version.
    static QString Banner();

    std::int32_t SplashTicks() const { return SplashTicks_; }
    GuiTimer* Timer1Timer() const { return Timer1; }
    QGroupBox* Frame1() const { return Frame1_; }
    QLabel* Label1() const { return Label1_; }
    QLabel* labURL() const { return labURL_; }
    QColor LinkColor() const;
    const QPixmap& Picture() const { return picture_; }

    // Event handlers; public so tests can raise them without a window manager.
    void Form_Activate();
    void Form_Click();
    void labURL_Click();
    void labURL_MouseMove();
    void Frame1_MouseMove();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void Form_Load();
    void Timer1_Timer();
    void SetLinkColor(const QColor& colour);

    std::function<void()> showMainWindow_;
    std::function<void(const QUrl&)> openUrl_;
    GuiTimer* Timer1 = nullptr;
    QGroupBox* Frame1_ = nullptr;
    QLabel* Label1_ = nullptr;
    QLabel* labURL_ = nullptr;
    QPixmap picture_;
    std::int32_t SplashTicks_ = 0;
    bool loadingMain_ = false;  // the count is paused while the main window loads
    bool pressed_ = false;      // left button went down on the picture area
    bool linkPressed_ = false;  // left button went down on the link
};

}  // namespace tvm

#endif  // TVM_APP_FRM_SPLASH_H
