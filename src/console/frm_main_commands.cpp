#include "frm_main.h"

#include "ui_frm_main.h"

namespace tvm {

void frmMain::ConnectCommandButtons() {}
void frmMain::SendCommand(const QString& /*text*/) {}
void frmMain::oComm_OnComm() {}
void frmMain::Timer1_Timer() {}
void frmMain::ProcessResponse() {}

}  // namespace tvm
