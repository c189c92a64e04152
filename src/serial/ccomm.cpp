#include "ccomm.h"

#include "global.h"

#include <algorithm>
#include <cmath>

namespace tvm {
namespace {

// Milliseconds per bit, at least 1 (a rate of 0 or below also gives 1).
double MsPerBit(long baud) {
    if (baud <= 0) {
        return 1.0;
    }
    return std::max(1000.0 / static_cast<double>(baud), 1.0);
}

// Nearest whole number of milliseconds, a half going to the even neighbour.
std::int32_t RoundMs(double ms) {
    return static_cast<std::int32_t>(codec::RoundHalfEven(ms));
}

}  // namespace

cComm::cComm(PComm& lib, Clock& clock, QObject* parent)
    : QObject(parent), lib_(lib), clock_(clock), RecvBuffer_(kRecvCapacity, 0) {
    Global::InitTables();
}

cComm::~cComm() {
    if (oTimer_) {
        oTimer_->Stop();
        disconnect(pollConnection_);
    }
    CloseComm();
}

void cComm::InitObject(GuiTimer* oFrmTimer) {
    if (oTimer_) {
        disconnect(pollConnection_);
    }
    oTimer_ = oFrmTimer;
    if (oTimer_) {
        oTimer_->Stop();
        oTimer_->SetInterval(kPollIntervalMs);
        pollConnection_ = connect(oTimer_, &GuiTimer::Tick, this, &cComm::oTimer_Timer);
    }
}

std::int32_t cComm::GetComPortList(std::vector<std::int32_t>& outComPortList) {
    outComPortList.assign(kPortCount, 0);
    std::int32_t count = 0;
    for (std::int32_t n = 1; n <= kPortCount; ++n) {
        if (lib_.sio_open(n) == kSioOk) {
            outComPortList[static_cast<std::size_t>(count)] = n;
            ++count;
        }
        lib_.sio_close(n);
    }
    return count;
}

std::vector<cComm::SkippedPort> cComm::SkippedPorts(
    const std::vector<std::int32_t>& comPortList) const {
    std::vector<SkippedPort> skipped;
    for (std::int32_t n = 1; n <= kPortCount; ++n) {
        if (std::find(comPortList.begin(), comPortList.end(), n) != comPortList.end()) {
            continue;
        }
        OpenFailureReason why = lib_.LastOpenFailure(n);
        if (why.kind != OpenFailure::kNone && why.kind != OpenFailure::kNoDevice) {
            skipped.push_back({n, std::move(why)});
        }
    }
    return skipped;
}

cComm::OpenResult cComm::Open(std::int32_t ComPort, std::int32_t Baudrate, std::int32_t StopBit,
                              std::int32_t Parity) {
    if (settings_.PortOpen) {
        return OpenResult::AlreadyOpen;
    }
    settings_.PortNo = ComPort;
    settings_.BaudCode = static_cast<std::int16_t>(Global::BaudToCode(Baudrate));
    if (StopBit == 0) {
        settings_.StopBitsCode = sio::kStop1;
    } else if (StopBit == 1) {
        settings_.StopBitsCode = sio::kStop2;
    }
    static constexpr std::array<std::int16_t, 5> kParityCodes = {
        sio::kParityNone, sio::kParityOdd, sio::kParityEven, sio::kParityMark, sio::kParitySpace};
    if (Parity >= 0 && Parity < static_cast<std::int32_t>(kParityCodes.size())) {
        settings_.ParityCode = kParityCodes[static_cast<std::size_t>(Parity)];
    }
    if (settings_.BaudCode == -1) {
        return OpenResult::RateRefused;
    }
    if (oTimer_) {
        oTimer_->Stop();
    }
    if (lib_.sio_open(settings_.PortNo) != kSioOk) {
        lib_.sio_close(settings_.PortNo);
        return OpenResult::NotOpened;
    }
    if (!SetCommParams()) {
        lib_.sio_close(settings_.PortNo);
        return OpenResult::NotOpened;
    }
    settings_.PortOpen = true;
    if (oTimer_) {
        oTimer_->Start();
    }
    return OpenResult::Opened;
}

bool cComm::SetCommParams() {
    const int port = settings_.PortNo;
    const int mode = settings_.ParityCode | settings_.DataBitsCode | settings_.StopBitsCode;
    if (lib_.sio_ioctl(port, settings_.BaudCode, mode) != kSioOk) {
        return false;
    }
    const int mask = (settings_.HwFlowCtrl == 1 ? sio::kFlowHardware : 0) |
                     (settings_.SwFlowCtrl == 1 ? sio::kFlowSoftware : 0);
    if (lib_.sio_flowctrl(port, mask) != kSioOk) {
        return false;
    }
    if (lib_.sio_DTR(port, settings_.DtrState) != kSioOk) {
        return false;
    }
    if (settings_.HwFlowCtrl == 0 && lib_.sio_RTS(port, settings_.RtsState) != kSioOk) {
        return false;
    }
    // Steady write timeout: three bit times, at least 100 ms (100 ms at every table rate).
    const std::int32_t q = std::max(RoundMs(MsPerBit(lib_.sio_getbaud(port))), 1);
    lib_.sio_SetWriteTimeouts(port, std::max(3 * q, 100));
    return true;
}

device::LineSettings cComm::Line() const {
    device::LineSettings line;
    line.baud = Global::CodeToBaud(settings_.BaudCode);
    switch (settings_.ParityCode & sio::kParityMask) {
        case sio::kParityOdd:
            line.parity = device::Parity::Odd;
            break;
        case sio::kParityEven:
            line.parity = device::Parity::Even;
            break;
        case sio::kParityMark:
            line.parity = device::Parity::Mark;
            break;
        case sio::kParitySpace:
            line.parity = device::Parity::Space;
            break;
        default:
            line.parity = device::Parity::None;
            break;
    }
    line.stopBits = (settings_.StopBitsCode & sio::kStopMask) == sio::kStop2 ? 2 : 1;
    line.dataBits = 5 + (settings_.DataBitsCode & 3);
    return line;
}

void cComm::CloseComm() {
    lib_.sio_close(settings_.PortNo);
    settings_.PortOpen = false;
}

bool cComm::SendData(const ByteBuffer& arrData) {
    const int port = settings_.PortNo;
    const int count = static_cast<int>(arrData.size());
    bool written = false;
    std::int32_t saved = 0;
    if (lib_.sio_GetWriteTimeouts(port, saved) == kSioOk) {
        // 512 bit times: 512 ms at >= 1000 bit/s, 853 ms at 600, 1707 ms at 300.
        const std::int32_t timeout = RoundMs(MsPerBit(lib_.sio_getbaud(port)) * 512.0);
        if (lib_.sio_SetWriteTimeouts(port, timeout) == kSioOk) {
            written =
                lib_.sio_write(port, reinterpret_cast<const char*>(arrData.data()), count) == count;
            lib_.sio_SetWriteTimeouts(port, saved);
        }
    }
    emit OnSend(arrData);
    return written;
}

ByteBuffer cComm::GetData() {
    if (DataLen_ == 0) {
        return ByteBuffer{RecvBuffer_[0]};
    }
    ByteBuffer data(RecvBuffer_.begin(), RecvBuffer_.begin() + DataLen_);
    DataLen_ = 0;
    return data;
}

// Bytes that arrive while RecvBuffer is full are read from the port (so the line never
// backs up) and dropped; DroppedBytes counts them. The bytes already collected stay intact
// and the burst's timing goes on as usual, so a listener still gets its OnComm.
void cComm::oTimer_Timer() {
    const int n = lib_.sio_read(settings_.PortNo, ReadBuffer_.data(), kReadChunk);
    if (n > 0) {
        const int count = std::min(n, kReadChunk);
        const int room = kRecvCapacity - DataLen_;
        const int kept = std::min(count, room);
        std::copy_n(ReadBuffer_.begin(), kept, RecvBuffer_.begin() + DataLen_);
        DataLen_ += kept;
        dropped_ += static_cast<std::uint64_t>(count - kept);
        RecvIdle_ = false;
        LastRecvTick_ = clock_.GetTickCount();
    } else if (n == kSioDeviceLost && settings_.PortOpen) {
        CloseComm();
        emit OnLost();
    }
    if (!RecvIdle_ &&
        clock_.GetTickCount() - LastRecvTick_ > static_cast<std::uint32_t>(QuietGap_)) {
        RecvIdle_ = true;
        emit OnComm();
    }
}

}  // namespace tvm
