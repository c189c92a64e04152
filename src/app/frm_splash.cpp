#include "frm_splash.h"

#include "maker.h"
#include "mod_open_file.h"
#include "module1.h"
#include "song_font.h"
#include "splash_picture.h"

#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <utility>

namespace tvm {

frmSplash::frmSplash(Clock& clock, std::function<void()> showMainWindow,
                     std::function<void(const QUrl&)> openUrl, QWidget* parent)
    : QWidget(parent), showMainWindow_(std::move(showMainWindow)), openUrl_(std::move(openUrl)) {
    // Borderless, no taskbar button; it still keeps the program running while it is open.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_QuitOnClose, true);
    setFixedSize(801, 712);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area(QPoint(0, 0), size());
        area.moveCenter(screen->availableGeometry().center());
        move(area.topLeft());
    }
    picture_ = DrawSplashPicture();

    Timer1 = new GuiTimer(clock, this);
    Timer1->SetInterval(kTickMs);
    connect(Timer1, &GuiTimer::Tick, this, &frmSplash::Timer1_Timer);

    // The strip along the bottom; its caption keeps the platform's default font.
    Frame1_ = new QGroupBox(QStringLiteral("版权信息"), this);
    Frame1_->setObjectName(QStringLiteral("Frame1"));
    Frame1_->setGeometry(0, 642, 802, 67);
    Label1_ = new QLabel(Frame1_);
    Label1_->setObjectName(QStringLiteral("Label1"));
    Label1_->setGeometry(9, 18, 780, 19);
    Label1_->setFont(SongFont(9));
    labURL_ = new QLabel(Frame1_);
    labURL_->setObjectName(QStringLiteral("labURL"));
    labURL_->setGeometry(346, 36, 144, 12);
    labURL_->setFont(SongFont(9));
    labURL_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    SetLinkColor(labURL_->palette().color(QPalette::ButtonText));
    for (QWidget* watched : {static_cast<QWidget*>(Frame1_), static_cast<QWidget*>(Label1_),
                             static_cast<QWidget*>(labURL_)}) {
        watched->setMouseTracking(true);
        watched->installEventFilter(this);
    }
    Form_Load();
}

frmSplash::~frmSplash() = default;

QString frmSplash::Banner() {
    return QStringLiteral("TVM84-H Temperature transmission module debugging software %1 %2")
        .arg(QString::fromLatin1(maker::kCompanyName), QString::fromLatin1(maker::kVersion));
}

void frmSplash::Form_Load() {
    Label1_->setText(Banner());
    // The link sizes itself to its text from its left edge.
    labURL_->setText(QString::fromLatin1(maker::kWebAddress));
    labURL_->adjustSize();
}

QColor frmSplash::LinkColor() const {
    return labURL_->palette().color(QPalette::WindowText);
}

void frmSplash::SetLinkColor(const QColor& colour) {
    QPalette palette = labURL_->palette();
    palette.setColor(QPalette::WindowText, colour);
    labURL_->setPalette(palette);
}

void frmSplash::Form_Activate() {
    if (!Module1::AllowSplashTimer) {
        Timer1->Stop();
    } else if (!Timer1->Enabled()) {
        Timer1->Start();
    }
}

void frmSplash::Timer1_Timer() {
    ++SplashTicks_;
    if (SplashTicks_ == kShowMainTick) {
        Module1::AllowSplashTimer = false;
        Timer1->Stop();
        loadingMain_ = true;
        showMainWindow_();
        // Resumed from now unless the splash was closed meanwhile.
        if (std::exchange(loadingMain_, false)) {
            Timer1->Start();
        }
    } else if (SplashTicks_ == kCloseTick) {
        Timer1->Stop();
        SplashTicks_ = 0;
        close();
    }
}

void frmSplash::Form_Click() {
    Timer1->Stop();
    loadingMain_ = false;
    if (Module1::AllowSplashTimer) {
        Module1::AllowSplashTimer = false;
        showMainWindow_();
    }
    close();
}

void frmSplash::labURL_Click() {
    ModOpenFile::OpenUrl(labURL_->text(), QString(), ModOpenFile::kSwShowNoActivate, openUrl_);
}

void frmSplash::labURL_MouseMove() {
    SetLinkColor(QColor(0, 0, 255));
}

void frmSplash::Frame1_MouseMove() {
    SetLinkColor(QColor(0, 0, 0));
}

bool frmSplash::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        Form_Activate();
    }
    return QWidget::event(event);
}

// The frame and its labels take their own mouse events, so none of them reaches the
// picture area underneath.
bool frmSplash::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress &&
        type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick) {
        return QWidget::eventFilter(watched, event);
    }
    if (watched == labURL_) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (type == QEvent::MouseMove) {
            labURL_MouseMove();
        } else if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
            linkPressed_ = true;
        } else if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
            const bool click =
                linkPressed_ && labURL_->rect().contains(mouse->position().toPoint());
            linkPressed_ = false;
            if (click) {
                labURL_Click();
            }
        }
        return true;
    }
    if (watched == Frame1_ && type == QEvent::MouseMove) {
        Frame1_MouseMove();
    }
    return watched == Frame1_ || watched == Label1_;
}

void frmSplash::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.drawPixmap(0, 0, picture_);
}

void frmSplash::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
    }
    event->accept();
}

void frmSplash::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    const bool click = pressed_ && rect().contains(event->position().toPoint());
    pressed_ = false;
    if (click) {
        Form_Click();
    }
}

}  // namespace tvm
