#include "cautocomm.h"

namespace tvm {
namespace {

// The rates to try, in this order.
constexpr const char* kBaudListText = "300,600,1200,2400,4800,9600,19200,38400,56000,57600,115200";

}  // namespace

cAutoComm::cAutoComm(Clock& clock, QObject* parent)
    : QObject(parent),
      clock_(clock),
      BaudList_(codec::initArr_Long(kBaudListText).value_or(std::vector<std::int32_t>{})) {}

cAutoComm::~cAutoComm() {
    Detach();
}

void cAutoComm::InitComm(cComm* oFrmComm, GuiTimer* oFrmTimer, const ByteBuffer& arrSendBuff) {
    Detach();
    if (oFrmComm != nullptr) {
        oFrmComm->CloseComm();
    }
    if (oFrmTimer != nullptr) {
        oFrmTimer->Stop();
        oFrmTimer->SetInterval(kStartDelayMs);
    }
    oComm_ = oFrmComm;
    oTimer_ = oFrmTimer;
    if (oComm_) {
        commConnection_ = connect(oComm_, &cComm::OnComm, this, &cAutoComm::oComm_OnComm);
        sendConnection_ = connect(oComm_, &cComm::OnSend, this, &cAutoComm::oComm_OnSend);
    }
    if (oTimer_) {
        tickConnection_ = connect(oTimer_, &GuiTimer::Tick, this, &cAutoComm::oTimer_Timer);
    }
    attached_ = true;
    ProbeData_ = arrSendBuff;
    state_ = SearchState::Idle;
    ComPort_ = 0;
    BaudIndex_ = -1;
}

void cAutoComm::StartAutoDetect() {
    state_ = SearchState::ProbeDue;
    ComPort_ = 0;
    BaudIndex_ = -1;
    if (CanAct()) {
        oTimer_->Start();
    }
}

void cAutoComm::Detach() {
    attached_ = false;
    disconnect(tickConnection_);
    disconnect(commConnection_);
    disconnect(sendConnection_);
}

std::int32_t cAutoComm::Baudrate() const {
    if (BaudIndex_ < 0 || BaudIndex_ > LastBaudIndex()) {
        return 0;
    }
    return BaudList_[static_cast<std::size_t>(BaudIndex_)];
}

int cAutoComm::ProbeWaitMs(std::size_t length, std::int32_t rate) {
    if (rate <= 0) {
        return kMinProbeWaitMs;
    }
    // Double precision, in exactly this order; a half goes to the even neighbour.
    const double ms = static_cast<double>(length) * 10.0 / static_cast<double>(rate) * 4.5 * 1000.0;
    const double rounded = codec::RoundHalfEven(ms);
    if (rounded < kMinProbeWaitMs) {
        return kMinProbeWaitMs;
    }
    return rounded > 1e9 ? 1000000000 : static_cast<int>(rounded);
}

void cAutoComm::RestartTimer(int ms) {
    oTimer_->Stop();
    oTimer_->SetInterval(ms);
    oTimer_->Start();
}

void cAutoComm::oTimer_Timer() {
    if (!CanAct()) {
        return;
    }
    oTimer_->Stop();
    switch (state_) {
        case SearchState::ProbeDue:
            NextProbe();
            break;
        case SearchState::AwaitingReply:
            WaitRanOut();
            break;
        case SearchState::ReplyArrived:
            ReplyArrived();
            break;
        case SearchState::Idle:
            break;
    }
}

void cAutoComm::NextProbe() {
    if (BaudIndex_ >= LastBaudIndex() || ComPort_ == 0) {
        BaudIndex_ = -1;
        ++ComPort_;
        if (ComPort_ > kLastPort || BaudList_.empty()) {
            Finish();
            return;
        }
    }
    ++BaudIndex_;
    const std::int32_t port = ComPort_;
    const std::int32_t rate = BaudList_[static_cast<std::size_t>(BaudIndex_)];
    emit StartDetect(port, rate);
    if (!CanAct()) {
        return;
    }

    const QPointer<cAutoComm> self(this);
    oComm_->CloseComm();
    clock_.DoEvents();
    if (!self || !CanAct()) {
        return;
    }
    const cComm::OpenResult opened = oComm_->Open(port, rate, 0, 0);
    if (oComm_->PortOpen()) {
        waitExtended_ = false;
        oComm_->SendData(ProbeData_);
        clock_.DoEvents();
        if (!self || !CanAct()) {
            return;
        }
        state_ = SearchState::AwaitingReply;
        RestartTimer(ProbeWaitMs(ProbeData_.size(), rate));
        return;
    }
    emit EndDetect(port, rate, false);
    if (!CanAct()) {
        return;
    }
    if (opened != cComm::OpenResult::RateRefused) {
        // The port itself did not open: its remaining rates are skipped.
        BaudIndex_ = LastBaudIndex();
    }
    RestartTimer(kNextProbeMs);
    state_ = SearchState::ProbeDue;
}

void cAutoComm::WaitRanOut() {
    if (!waitExtended_ && !oComm_->RecvIdle()) {
        // Bytes are coming in but the connection has not yet seen the line fall quiet.
        waitExtended_ = true;
        RestartTimer(kReplySettleMs);
        return;
    }
    oComm_->CloseComm();
    RestartTimer(kNextProbeMs);
    state_ = SearchState::ProbeDue;
    emit EndDetect(ComPort_, Baudrate(), false);
}

void cAutoComm::ReplyArrived() {
    RecvBytes_ = oComm_->GetData();
    ContinueFlag_ = false;
    oComm_->CloseComm();
    emit RecvData(RecvBytes_, ContinueFlag_);
    emit EndDetect(ComPort_, Baudrate(), true);
    if (!CanAct()) {
        return;
    }
    if (ContinueFlag_) {
        RestartTimer(kNextProbeMs);
        state_ = SearchState::ProbeDue;
        return;
    }
    Finish();
}

void cAutoComm::Finish() {
    Detach();
    emit AllOK();
}

void cAutoComm::oComm_OnComm() {
    if (!CanAct()) {
        return;
    }
    RestartTimer(kReplyDelayMs);
    state_ = SearchState::ReplyArrived;
}

void cAutoComm::oComm_OnSend(const ByteBuffer& /*SendBytes*/) {}

}  // namespace tvm
