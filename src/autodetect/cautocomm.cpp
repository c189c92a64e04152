#include "cautocomm.h"

namespace tvm {

cAutoComm::cAutoComm(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

cAutoComm::~cAutoComm() = default;

void cAutoComm::InitComm(cComm* oFrmComm, GuiTimer* oFrmTimer, const ByteBuffer& arrSendBuff) {
    oComm_ = oFrmComm;
    oTimer_ = oFrmTimer;
    ProbeData_ = arrSendBuff;
}

void cAutoComm::StartAutoDetect() {}

std::int32_t cAutoComm::Baudrate() const {
    if (BaudIndex_ < 0 || BaudIndex_ >= static_cast<std::int32_t>(BaudList_.size())) {
        return 0;
    }
    return BaudList_[static_cast<std::size_t>(BaudIndex_)];
}

void cAutoComm::oTimer_Timer() {}
void cAutoComm::oComm_OnComm() {}
void cAutoComm::oComm_OnSend(const ByteBuffer& /*SendBytes*/) {}

}  // namespace tvm
