#include "frm_main.h"

#include "cautocomm.h"
#include "ui_frm_main.h"

#include <QCloseEvent>

namespace tvm {

frmMain::frmMain(const ConsoleServices& services, QWidget* parent)
    : QWidget(parent), services_(services), ui_(std::make_unique<Ui::frmMain>()) {
    ui_->setupUi(this);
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
