#include "frm_main.h"

#include "cautocomm.h"
#include "maker.h"
#include "message_boxes.h"
#include "song_font.h"
#include "ui_frm_main.h"
#include "window_menu.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTextCursor>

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
    // autosenden starts dark grey; LEDEN keeps the button-text colour it is created with.
    ui_->autosenden->SetFillColor(QColor(64, 64, 64));
    ui_->txtMonitor->setPlainText(
        QStringLiteral("This software does not support 43000 baud rate\r\n"));
    ui_->txtMonitor->setFocus(Qt::OtherFocusReason);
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
        ui_->ComboPort->clear();
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int32_t port = ports[static_cast<std::size_t>(i)];
            ui_->ComboPort->addItem(QStringLiteral("COM%1").arg(port));
            const QString device = services_.lib->DescribePort(port);
            if (!device.isEmpty()) {
                ui_->ComboPort->setItemData(i, device, Qt::ToolTipRole);
            }
        }
        ui_->ComboPort->setCurrentIndex(StoredPosition(kComPortKey, count));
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
    if (ui_->Combt->currentIndex() >= 0) {
        oComm->OpenComm(port, ui_->Combt->currentText().toInt(), ui_->StopBit->currentIndex(),
                        ui_->Parity->currentIndex());
    }
    SetButtonState();
    StorePositions();
    if (oComm->PortOpen()) {
        ui_->Combt->setEnabled(false);
        ui_->StopBit->setEnabled(false);
        ui_->Parity->setEnabled(false);
        ui_->Command1->setEnabled(false);
    }
}

void frmMain::cmdClosePort_Click() {
    oComm->CloseComm();
    SetButtonState();
    ui_->Command1->setEnabled(true);
    ui_->Combt->setEnabled(true);
    ui_->StopBit->setEnabled(true);
    ui_->Parity->setEnabled(true);
}

void frmMain::Command23_Click() {
    ui_->txtMonitor->setPlainText(QStringLiteral(" "));
}

// The device behind the open port vanished; the connection has already closed it. The
// window goes to the port-closed state as after Close, and says why in the monitor.
void frmMain::oComm_OnLost() {
    AddMonitorLine(QStringLiteral("Serial port lost: COM%1").arg(oComm->CommSettings().PortNo));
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
    monitor->setTextCursor(cursor);
    monitor->ensureCursorVisible();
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
