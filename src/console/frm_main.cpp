#include "frm_main.h"

#include "cautocomm.h"
#include "ui_frm_main.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QTextCursor>

namespace tvm {

frmMain::frmMain(const ConsoleServices& services, QWidget* parent)
    : QWidget(parent), services_(services), ui_(std::make_unique<Ui::frmMain>()) {
    ui_->setupUi(this);
    // Lists start without a selection; the editable ones show their prompt text.
    for (QComboBox* list : findChildren<QComboBox*>()) {
        list->setCurrentIndex(-1);
        if (list->isEditable()) {
            list->setEditText(list->property("initialText").toString());
        }
    }
    ui_->txtMonitor->setPlainText(QStringLiteral("This software does not support 43000 baud rate\n"));
    timerPCComm = new GuiTimer(*services_.clock, this);
    Timer1 = new GuiTimer(*services_.clock, this);
    Timer1->SetInterval(300);
    Timer2 = new GuiTimer(*services_.clock, this);
    Timer2->SetInterval(300);
    Form_Load();
}

frmMain::~frmMain() {
    Form_Unload();
}

void frmMain::Form_Load() {
    AllowMonitor = true;
    oAC = std::make_unique<cAutoComm>(*services_.clock);
    oComm = std::make_unique<cComm>(*services_.lib, *services_.clock);
    oComm->InitObject(timerPCComm);
    ConnectCommandButtons();
}

void frmMain::Form_Unload() {
    if (oComm) {
        oComm->CloseComm();
    }
    oAC.reset();
    oComm.reset();
}

void frmMain::closeEvent(QCloseEvent* event) {
    Form_Unload();
    event->accept();
}

void frmMain::ApplyFonts() {}
void frmMain::SetButtonState() {}
void frmMain::cmdOpenPort_Click() {}
void frmMain::cmdClosePort_Click() {}
void frmMain::Command23_Click() {}
void frmMain::oComm_OnLost() {}

void frmMain::AddMonitorLine(const QString& /*text*/) {}

QString frmMain::MonitorText() const {
    return {};
}

}  // namespace tvm
