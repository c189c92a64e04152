#include "frm_main.h"

#include "cautocomm.h"
#include "maker.h"
#include "message_boxes.h"
#include "open_failure.h"
#include "pcomm.h"
#include "song_font.h"
#include "ui_frm_main.h"
#include "window_menu.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tvm {
namespace {

const QString kConfigGroup = QStringLiteral("Config");
const QString kComPortKey = QStringLiteral("ComPort");
const QString kBaudrateKey = QStringLiteral("Baudrate");

// Our window icon at size x size pixels: a thermometer and a water drop on a blue tile.
QPixmap IconPixmap(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0, QColor(40, 110, 220));
    tile.setColorAt(1, QColor(10, 50, 140));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(14, 10, 12, 36), 6, 6);
    p.drawEllipse(QPointF(20, 47), 10, 10);
    p.setBrush(QColor(220, 40, 40));
    p.drawRoundedRect(QRectF(17, 24, 6, 24), 3, 3);
    p.drawEllipse(QPointF(20, 47), 7, 7);
    QPainterPath drop;
    drop.moveTo(44, 12);
    drop.cubicTo(44, 12, 56, 30, 56, 38);
    drop.arcTo(QRectF(32, 26, 24, 24), 0, -180);
    drop.cubicTo(32, 30, 44, 12, 44, 12);
    p.setBrush(QColor(120, 210, 255));
    p.drawPath(drop);
    p.end();
    return pixmap;
}

// The monitor line that says why Open left port closed. status: what the connection's Open
// returned, or nullopt when no rate was chosen (Open not called).
//   "COM3 (/dev/ttyUSB0): permission denied — add your user to the group dialout and ..."
//   "COM3: 43000 baud is not supported by this software — choose another baud rate"
QString OpenFailureLine(PComm& lib, std::int32_t port, std::optional<cComm::OpenResult> status,
                        const QString& rate) {
    if (!status) {
        return PortLabel(port, {}) + QStringLiteral(": no baud rate chosen");
    }
    if (*status == cComm::OpenResult::RateRefused) {
        return PortLabel(port, {}) +
               QString::fromUtf8(
                   ": %1 baud is not supported by this software \u2014 choose "
                   "another baud rate")
                   .arg(rate);
    }
    const OpenFailureReason why = lib.LastOpenFailure(port);
    return PortLabel(port, why.device) + QStringLiteral(": ") + OpenFailureText(why);
}

// Raises a list's DropDown just before the list handles a press or key that opens its
// popup (while the popup is closed), so the popup shows what the handler left in the list.
// The keys are QComboBox's: F4, Alt+Down, and Space on a list that is not editable.
class DropDownFilter final : public QObject {
public:
    DropDownFilter(QComboBox* list, std::function<void()> dropDown)
        : QObject(list), list_(list), dropDown_(std::move(dropDown)) {
        list->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The event's type first: the list is not touched by events that reach it while it
        // is being destroyed.
        if (watched == list_ && OpensPopup(*event) && !list_->view()->isVisible()) {
            dropDown_();
        }
        return false;
    }

private:
    bool OpensPopup(const QEvent& event) const {
        switch (event.type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonDblClick:
                return static_cast<const QMouseEvent&>(event).button() == Qt::LeftButton;
            case QEvent::KeyPress: {
                const auto& key = static_cast<const QKeyEvent&>(event);
                const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
                switch (key.key()) {
                    case Qt::Key_F4:
                        return mods == Qt::NoModifier;
                    case Qt::Key_Down:
                        return mods.testFlag(Qt::AltModifier);
                    case Qt::Key_Space:
                        return !list_->isEditable();
                    default:
                        return false;
                }
            }
            default:
                return false;
        }
    }

    QComboBox* list_;
    std::function<void()> dropDown_;
};

QIcon MakeWindowIcon() {
    QIcon icon;
    for (const int size : {16, 32, 48, 64}) {
        icon.addPixmap(IconPixmap(size));
    }
    return icon;
}

}  // namespace

frmMain::frmMain(const ConsoleServices& services, QWidget* parent)
    : QWidget(parent), services_(services), ui_(std::make_unique<Ui::frmMain>()) {
    ui_->setupUi(this);
    ApplyFonts();
    setWindowTitle(QStringLiteral("TVM84-H Debugging Software %1 %2")
                       .arg(QString::fromLatin1(maker::kWebAddress).toUpper(),
                            QString::fromLatin1(maker::kVersion)));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(711, 546);
    setWindowIcon(MakeWindowIcon());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect area(QPoint(0, 0), size());
        area.moveCenter(screen->availableGeometry().center());
        move(area.topLeft());
    }
    // Lists start without a selection; the editable ones show their prompt text.
    for (QComboBox* list : findChildren<QComboBox*>()) {
        list->setCurrentIndex(-1);
        if (list->isEditable()) {
            list->setEditText(list->property("initialText").toString());
        }
    }
    // A text box fills its own background, in the colour its frame shows beneath it, so
    // that its caret's blink (twice a second, while it has the focus) repaints the box alone
    // and not also the frame and the window behind it. It looks the same.
    for (QLineEdit* box : findChildren<QLineEdit*>()) {
        QWidget* frame = box->parentWidget();
        if (qobject_cast<QComboBox*>(frame) != nullptr) {
            continue;  // an editable list's own edit part: the list paints around it
        }
        // The frame's pixel under the middle of the box.
        QImage beneath(1, 1, QImage::Format_ARGB32_Premultiplied);
        frame->render(&beneath, QPoint(), QRegion(QRect(box->geometry().center(), QSize(1, 1))),
                      QWidget::DrawWindowBackground);
        QPalette palette = box->palette();
        palette.setColor(QPalette::Window, beneath.pixelColor(0, 0));
        box->setPalette(palette);
        box->setBackgroundRole(QPalette::Window);
        box->setAutoFillBackground(true);
    }
    // autosenden starts dark grey; LEDEN keeps the button-text colour it is created with.
    ui_->autosenden->SetFillColor(QColor(64, 64, 64));
    // The monitor is a log: what it shows cannot be undone, and no undo copy is kept of
    // the lines it gathers. Tab leaves it, as in every other box of the window.
    ui_->txtMonitor->setUndoRedoEnabled(false);
    ui_->txtMonitor->setTabChangesFocus(true);
    ui_->txtMonitor->setPlainText(
        QStringLiteral("This software does not support 43000 baud rate\r\n"));
    ui_->txtMonitor->setFocus(Qt::OtherFocusReason);
    new DropDownFilter(ui_->ComboPort, [this] { ComboPort_DropDown(); });
    timerPCComm = new GuiTimer(*services_.clock, this);
    Timer1 = new GuiTimer(*services_.clock, this);
    Timer1->SetInterval(300);
    Timer2 = new GuiTimer(*services_.clock, this);
    Timer2->SetInterval(300);
    Form_Load();
    menu_ = std::make_unique<WindowMenu>(*this, services_);
}

frmMain::~frmMain() {
    Form_Unload();
}

void frmMain::Form_Load() {
    AllowMonitor = true;
    oAC = std::make_unique<cAutoComm>(*services_.clock);
    oComm = std::make_unique<cComm>(*services_.lib, *services_.clock);
    ui_->StopBit->setCurrentIndex(0);
    ui_->Parity->setCurrentIndex(0);
    oComm->InitObject(timerPCComm);
    SetButtonState();

    std::vector<std::int32_t> ports;
    const std::int32_t count = oComm->GetComPortList(ports);
    if (count <= 0) {
        // Not yet shown: no owner, so the box stands on its own (and keeps the program alive
        // if the splash closes meanwhile).
        services_.messages->Show(isVisible() ? this : nullptr,
                                 QStringLiteral("Serial port not found!"), QStringLiteral("warn"),
                                 MsgIcon::Information);
    } else {
        FillPortList(ports, count);
        ui_->ComboPort->setCurrentIndex(StoredPosition(kComPortKey, count));
    }
    // Ports that are there but could not be opened: busy, not permitted, failing.
    for (const cComm::SkippedPort& skipped : oComm->SkippedPorts(ports)) {
        AddMonitorLine(PortLabel(skipped.PortNo, skipped.Why.device) +
                       QStringLiteral(" not listed: ") + OpenFailureText(skipped.Why));
    }
    ui_->Combt->setCurrentIndex(StoredPosition(kBaudrateKey, ui_->Combt->count()));

    connect(ui_->cmdOpenPort, &QPushButton::clicked, this, &frmMain::cmdOpenPort_Click);
    connect(ui_->cmdClosePort, &QPushButton::clicked, this, &frmMain::cmdClosePort_Click);
    connect(ui_->Command23, &QPushButton::clicked, this, &frmMain::Command23_Click);
    connect(oComm.get(), &cComm::OnLost, this, &frmMain::oComm_OnLost);
    ConnectCommandButtons();
    ConnectSearch();
}

void frmMain::Form_Unload() {
    if (oComm) {
        oComm->CloseComm();
    }
    // A detector may be mid-event (its search yields to the event loop): it is let go of
    // safely and deleted later, at the latest with the window.
    ReleaseAutoComm();
    oComm.reset();
    // The window's timers go with the form: nothing ticks on a closed window.
    Timer1->Stop();
    Timer2->Stop();
}

void frmMain::closeEvent(QCloseEvent* event) {
    Form_Unload();
    event->accept();
}

void frmMain::ApplyFonts() {
    const auto apply = [](QWidget* widget) {
        const QVariant pt = widget->property("fontPt");
        if (pt.isValid()) {
            widget->setFont(SongFont(pt.toDouble(), widget->property("fontBold").toBool()));
        }
    };
    apply(this);
    for (QWidget* widget : findChildren<QWidget*>()) {
        apply(widget);
    }
}

int frmMain::StoredPosition(const QString& key, int count) const {
    QString text = QStringLiteral("0");
    if (services_.openSettings) {
        if (const std::unique_ptr<QSettings> settings = services_.openSettings()) {
            settings->beginGroup(kConfigGroup);
            const QVariant value = settings->value(key);
            if (value.isValid()) {
                text = value.toString();
            }
        }
    }
    bool whole = false;
    const int position = text.toInt(&whole, 10);
    return whole && position >= 0 && position < count ? position : -1;
}

void frmMain::StorePositions() {
    if (!services_.openSettings) {
        return;
    }
    const std::unique_ptr<QSettings> settings = services_.openSettings();
    if (!settings) {
        return;
    }
    settings->beginGroup(kConfigGroup);
    settings->setValue(kComPortKey, QString::number(ui_->ComboPort->currentIndex()));
    settings->setValue(kBaudrateKey, QString::number(ui_->Combt->currentIndex()));
    settings->endGroup();
    settings->sync();
}

void frmMain::SetButtonState() {
    const bool open = oComm && oComm->PortOpen();
    ui_->ComboPort->setEnabled(!open);
    ui_->cmdOpenPort->setEnabled(!open);
    ui_->cmdClosePort->setEnabled(open);
}

void frmMain::cmdOpenPort_Click() {
    if (ui_->ComboPort->currentIndex() < 0) {
        return;
    }
    // The entries are "COM" + number, built at load.
    const std::int32_t port = ui_->ComboPort->currentText().mid(3).toInt();
    // With no rate chosen (only after a bad stored position) the port stays closed.
    std::optional<cComm::OpenResult> status;
    if (ui_->Combt->currentIndex() >= 0) {
        status = oComm->Open(port, ui_->Combt->currentText().toInt(), ui_->StopBit->currentIndex(),
                             ui_->Parity->currentIndex());
    }
    SetButtonState();
    StorePositions();
    if (oComm->PortOpen()) {
        ui_->Combt->setEnabled(false);
        ui_->StopBit->setEnabled(false);
        ui_->Parity->setEnabled(false);
        ui_->Command1->setEnabled(false);
    } else {
        AddMonitorLine(OpenFailureLine(oComm->Library(), port, status, ui_->Combt->currentText()));
    }
}

void frmMain::cmdClosePort_Click() {
    oComm->CloseComm();
    ForgetLine();
    SetButtonState();
    ui_->Command1->setEnabled(true);
    ui_->Combt->setEnabled(true);
    ui_->StopBit->setEnabled(true);
    ui_->Parity->setEnabled(true);
}

// An adapter plugged in (or pulled) since the list was built shows the next time the list
// drops down. The entry selected before stays selected if its port is still listed;
// otherwise none is. Nothing is stored. While the port is open the list stays as it is.
void frmMain::ComboPort_DropDown() {
    if (!oComm || oComm->PortOpen()) {
        return;
    }
    std::vector<std::int32_t> ports;
    const std::int32_t count = oComm->GetComPortList(ports);
    QComboBox* list = ui_->ComboPort;
    const QString selected = list->currentIndex() >= 0 ? list->currentText() : QString();
    FillPortList(ports, count);
    list->setCurrentIndex(selected.isEmpty() ? -1 : list->findText(selected));
}

void frmMain::FillPortList(const std::vector<std::int32_t>& ports, std::int32_t count) {
    QComboBox* list = ui_->ComboPort;
    list->clear();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t port = ports[static_cast<std::size_t>(i)];
        list->addItem(QStringLiteral("COM%1").arg(port));
        const QString device = services_.lib->DescribePort(port);
        if (!device.isEmpty()) {
            list->setItemData(i, device, Qt::ToolTipRole);
        }
    }
}

void frmMain::Command23_Click() {
    ui_->txtMonitor->setPlainText(QStringLiteral(" "));
}

// The device behind the open port vanished; the connection has already closed it. The
// window says so in the monitor and goes to the port-closed state as after Close. During a
// search the port was the probe's: the search goes on (that probe's wait runs out), so the
// search button and the line settings stay as they are until it ends.
void frmMain::oComm_OnLost() {
    AddMonitorLine(QStringLiteral("Serial port lost: COM%1").arg(oComm->CommSettings().PortNo));
    if (oAC && oAC->Attached()) {
        return;
    }
    cmdClosePort_Click();
}

void frmMain::AddMonitorLine(const QString& text) {
    QString lines = text;
    if (monitorLinePrefix_) {
        const QString prefix = monitorLinePrefix_();
        lines.replace(QStringLiteral("\r\n"), QStringLiteral("\r\n") + prefix);
        lines.prepend(prefix);
    }
    QPlainTextEdit* monitor = ui_->txtMonitor;
    QTextCursor cursor(monitor->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(lines + QStringLiteral("\r\n"));
    TrimMonitor();
    cursor.movePosition(QTextCursor::End);
    monitor->setTextCursor(cursor);
    monitor->ensureCursorVisible();
    // To the bottom: with a line height that is not a whole number of pixels (the Latin serif
    // standing in for SimSun's letters) the caret's line can count as visible one line short.
    monitor->verticalScrollBar()->setValue(monitor->verticalScrollBar()->maximum());
}

QString frmMain::MonitorDropLine(std::uint64_t dropped) {
    return dropped == 1 ? QStringLiteral("… 1 earlier line dropped")
                        : QStringLiteral("… %1 earlier lines dropped").arg(dropped);
}

// The drop line is the first block, marked by its user state; a monitor that was cleared or
// set afresh has lost the mark and counts from zero again. Each step touches only the blocks
// it changes (the undo stack is off, so removed text is not kept), never the whole text.
void frmMain::TrimMonitor() {
    constexpr int kDropLineState = 0x7D50;
    QTextDocument* document = ui_->txtMonitor->document();
    const bool marked = document->firstBlock().userState() == kDropLineState;
    const int first = marked ? 1 : 0;
    // The text ends with CR LF: its last block is the empty one after it.
    const int excess = document->blockCount() - 1 - first - kMonitorLines;
    if (excess <= 0) {
        return;
    }
    if (!marked) {
        monitorDropped_ = 0;
    }
    QTextCursor cursor(document);
    cursor.setPosition(document->findBlockByNumber(first).position());
    cursor.setPosition(document->findBlockByNumber(first + excess).position(),
                       QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    monitorDropped_ += static_cast<std::uint64_t>(excess);
    cursor.setPosition(0);
    if (marked) {
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.insertText(MonitorDropLine(monitorDropped_));
    } else {
        cursor.insertText(MonitorDropLine(monitorDropped_) + QStringLiteral("\r\n"));
        document->firstBlock().setUserState(kDropLineState);
    }
}

void frmMain::SetMonitorLinePrefix(std::function<QString()> prefix) {
    monitorLinePrefix_ = std::move(prefix);
}

QString frmMain::MonitorText() const {
    QString text = ui_->txtMonitor->toPlainText();
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return text;
}

}  // namespace tvm
