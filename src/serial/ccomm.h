// cComm: the console's one path to the serial line. It holds at most one port open, sends
// byte buffers, polls the port on its owner's timer and reports the end of each burst of
// received bytes. It knows nothing of frames: a burst ends by quiet time alone.
//
// Burst timing (QuietGap = 100 ms, poll every 50 ms). Worked example, ticks in ms:
//   t=1000 poll reads 3 bytes        -> RecvIdle=false, LastRecvTick=1000
//   t=1050 poll reads 5 bytes        -> LastRecvTick=1050
//   t=1100 poll reads nothing        -> 1100-1050 = 50, not > 100
//   t=1150 poll reads nothing        -> 100, not > 100 (the test is strictly greater)
//   t=1200 poll reads nothing        -> 150 > 100: RecvIdle=true, OnComm, DataLen=8
// So OnComm comes nominally 100-150 ms after the last tick that brought bytes; gaps of up to
// 100 ms between ticks with bytes keep one burst open. Differences are wrap-around 32-bit.
//
// Connection states:  Created -> Ready (InitObject) -> Open (OpenComm 0)
//   -> Closed+polling (CloseComm while the poll runs, or the device vanished)
//   -> Closed+stopped (OpenComm 1, or CloseComm while stopped) -> Destroyed.
#ifndef TVM_SERIAL_CCOMM_H
#define TVM_SERIAL_CCOMM_H

#include "clock.h"
#include "frame_codec.h"
#include "pcomm.h"
#include "serial_settings.h"

#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <vector>

namespace tvm {

class cComm : public QObject {
    Q_OBJECT
public:
    static constexpr int kReadChunk = 1024;      // bytes one poll tick reads at most
    static constexpr int kRecvCapacity = 20480;  // bytes collected before GetData
    static constexpr int kPollIntervalMs = 50;
    // GetComPortList looks at the port numbers 1..kPortCount.
    static constexpr std::int32_t kPortCount = 100;

    // The line settings and the open flag.
    struct Settings {
        bool PortOpen = false;
        std::int32_t PortNo = 1;
        std::int16_t BaudCode = 12;  // 9600 bit/s
        std::int16_t ParityCode = 0;
        std::int16_t DataBitsCode = 3;  // 8 data bits
        std::int16_t StopBitsCode = 0;
        std::int16_t HwFlowCtrl = 0;
        std::int16_t SwFlowCtrl = 0;
        std::int16_t DtrState = 1;
        std::int16_t RtsState = 1;
    };

    // lib and clock must outlive the connection.
    cComm(PComm& lib, Clock& clock, QObject* parent = nullptr);
    ~cComm() override;
    cComm(const cComm&) = delete;
    cComm& operator=(const cComm&) = delete;

    // Takes oFrmTimer (owned by the caller) as the poll timer: stops it, sets 50 ms.
    void InitObject(GuiTimer* oFrmTimer);
    // A port left out of the list although a device is there, and why.
    struct SkippedPort {
        std::int32_t PortNo = 0;
        OpenFailureReason Why;
    };

    // Replaces outComPortList with kPortCount (100) entries: the openable port numbers
    // 1..100 ascending, then zeros. Returns their count. Opens and closes each number once.
    std::int32_t GetComPortList(std::vector<std::int32_t>& outComPortList);
    // Companion of GetComPortList, asked after it with its list: the numbers 1..100 that it
    // left out although a device is there (in use, not permitted, failing otherwise),
    // ascending, each with the library's reason (LastOpenFailure). Numbers that lead to no
    // device, or whose reason the library cannot tell, are not among them. Opens nothing.
    std::vector<SkippedPort> SkippedPorts(const std::vector<std::int32_t>& comPortList) const;
    // OpenComm's result; the numbers are the ones OpenComm returns.
    enum class OpenResult : std::int32_t {
        Opened = 0,       // the port is open and the poll runs
        NotOpened = 1,    // the port did not open, or a set-up step failed; it is closed
        AlreadyOpen = 2,  // a port is already open; nothing was done
        RateRefused = 3,  // the rate is not in the baud-code table; no library call was made
    };
    // StopBit: 0 one, 1 two. Parity: 0 none, 1 odd, 2 even, 3 mark, 4 space. Other values
    // keep the previous code.
    OpenResult Open(std::int32_t ComPort, std::int32_t Baudrate, std::int32_t StopBit,
                    std::int32_t Parity);
    // Open's result as its number, 0 to 3.
    std::int32_t OpenComm(std::int32_t ComPort, std::int32_t Baudrate, std::int32_t StopBit,
                          std::int32_t Parity) {
        return static_cast<std::int32_t>(Open(ComPort, Baudrate, StopBit, Parity));
    }
    void CloseComm();
    // Writes all of arrData under a temporary write timeout of 512 bit times (512 ms at
    // >= 1000 bit/s, 853 ms at 600, 1707 ms at 300), puts the port's own timeout back, then
    // raises OnSend (always, with arrData). Callers check PortOpen first.
    // True only when every byte was written. False when the write stopped short (timeout,
    // device gone), and false with nothing written when the port's timeout cannot be read
    // or the temporary one cannot be set (not open, lost meanwhile): a write under the
    // steady timeout could be cut short. Failing to put the timeout back does not change
    // the result: the bytes are out.
    //   9600 bit/s, 8 bytes: Get(100) Set(512) write -> 8 Set(100)  => true
    //   peer gone:           Get(100) Set(512) write -> -5 Set(100)  => false
    //   port lost:           Get fails                               => false, no write
    bool SendData(const ByteBuffer& arrData);
    // Takes RecvBuffer[0 .. DataLen-1] and sets DataLen to 0. With nothing collected: one
    // byte, RecvBuffer[0] (the first byte of an earlier burst, or 0).
    ByteBuffer GetData();

    bool PortOpen() const { return settings_.PortOpen; }
    // The settings as the one line-settings type (the codes above, read back).
    device::LineSettings Line() const;
    std::int32_t DataLen() const { return DataLen_; }
    const Settings& CommSettings() const { return settings_; }
    bool RecvIdle() const { return RecvIdle_; }
    GuiTimer* PollTimer() const { return oTimer_; }
    // Bytes dropped because RecvBuffer was full (see the poll). Never reset.
    std::uint64_t DroppedBytes() const { return dropped_; }
    PComm& Library() const { return lib_; }

    // One poll tick; the poll timer's handler. Public so tests can drive it.
    void oTimer_Timer();

signals:
    // A burst of received bytes has ended. Once per burst.
    void OnComm();
    // End of every SendData, with the bytes given to it.
    void OnSend(const tvm::ByteBuffer& SendBytes);
    // The open device vanished (adapter pulled, peer gone). PortOpen is already false.
    void OnLost();

private:
    bool SetCommParams();

    PComm& lib_;
    Clock& clock_;
    std::array<char, kReadChunk> ReadBuffer_{};
    std::uint32_t LastRecvTick_ = 0;
    bool RecvIdle_ = true;
    const std::int32_t QuietGap_ = 100;
    std::vector<std::uint8_t> RecvBuffer_;
    std::int32_t DataLen_ = 0;
    Settings settings_;
    QPointer<GuiTimer> oTimer_;
    QMetaObject::Connection pollConnection_;
    std::uint64_t dropped_ = 0;
};

}  // namespace tvm

#endif  // TVM_SERIAL_CCOMM_H
