#include "frm_main.h"

#include "cautocomm.h"
#include "ui_frm_main.h"

namespace tvm {

void frmMain::Command1_Click() {}
void frmMain::oAC_StartDetect(std::int32_t /*CurCommPort*/, std::int32_t /*CurBaudrate*/) {}
void frmMain::oAC_EndDetect(std::int32_t /*CurCommPort*/, std::int32_t /*CurBaudrate*/,
                            bool /*isOK*/) {}
void frmMain::oAC_RecvData(ByteBuffer& /*outData*/, bool& /*isContinue*/) {}
void frmMain::oAC_AllOK() {}

}  // namespace tvm
