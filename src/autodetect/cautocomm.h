// cAutoComm: the automatic search for the port and PC-side baud rate at which a module
// answers. It borrows the window's connection and one-shot timer for the length of one
// search, walks COM1..COM16 and on each port the eleven rates of BaudList, sends one fixed
// probe at each combination and stops at the first combination that draws any bytes.
//
// States (DetectState): 0 idle, 1 next probe due, 2 waiting for a reply, 3 reply arrived.
// Every tick of the borrowed timer first stops it, then acts on the state:
//   1: move to the next rate (past a port's last rate: the next port; past COM16: AllOK);
//      StartDetect; close, yield, open at that rate with 1 stop bit and no parity.
//      Port open    -> send the probe, yield, state 2, timer = probe wait.
//      Rate refused -> EndDetect(false), the port's next rate follows (timer 10 ms).
//      Not open     -> EndDetect(false), the port's remaining rates are skipped (timer 10 ms).
//   2: the wait ran out -> close, state 1, timer 10 ms, EndDetect(false). Exception: when a
//      burst of bytes is already coming in, the wait is extended once by kReplySettleMs so
//      that the burst's OnComm is credited to the probe that drew it.
//   3: take the bytes, close, RecvData, EndDetect(true); then either go on (a handler set
//      isContinue: state 1, timer 10 ms) or raise AllOK.
// The connection's OnComm, in any state: state 3, timer restarted at 300 ms.
//
// Probe wait = length x 10 / rate x 4.5 x 1000 ms (ten bit times per byte, 4.5 times over),
// rounded half to even, at least 100 ms. For the 8-byte probe: 1200 ms at 300 bit/s, 600 at
// 600, 300 at 1200, 150 at 2400, and 100 at every higher rate.
//
// Worked example, no module anywhere, COM1 opens, COM2 does not (times in ms from
// StartAutoDetect):
//      0  StartAutoDetect: state 1, timer 300 (the interval InitComm gave it)
//    300  COM1 @300: StartDetect, open, probe sent; state 2, timer 1200
//   1500  wait ran out: close, EndDetect(1, 300, false); state 1, timer 10
//   1510  COM1 @600, wait 600   -> 2110 end, 2120 COM1 @1200, wait 300 -> 2420 end
//   2430  COM1 @2400, wait 150  -> 2580 end; then 4800, 9600, 19200, 38400 at 100 each:
//   2590, 2700, 2810, 2920 start -> 3020 end of 38400
//   3030  COM1 @56000: the connection refuses the rate: EndDetect(1, 56000, false), timer 10
//   3040  COM1 @57600 -> 3140 end, 3150 COM1 @115200 -> 3250 end
//   3260  COM2 @300: does not open: EndDetect(2, 300, false), rest of COM2 skipped, timer 10
//   3270  COM3 @300 ...
// So a port that opens but stays silent costs 2960 ms (2850 ms of waits and eleven 10 ms
// gaps); one that does not open costs 10 ms. With nothing openable the whole walk ends at
// 300 + 16 x 10 = 460 ms (AllOK on the tick after COM16); with all sixteen ports open and
// silent at 300 + 16 x 2960 = 47660 ms.
//
// A reply: the connection raises OnComm 100..150 ms after the poll tick that last brought
// bytes; the detector then waits 300 ms more (state 3) before it takes the bytes.
//
// Events are delivered synchronously (direct connections). A listener must not destroy the
// detector inside one of its events; it releases it after AllOK with Detach() and a deferred
// delete. Destroying it while one of its ticks is yielding (a window closing) is safe: the
// tick returns as soon as the yield does.
#ifndef TVM_AUTODETECT_CAUTOCOMM_H
#define TVM_AUTODETECT_CAUTOCOMM_H

#include "ccomm.h"
#include "clock.h"
#include "frame_codec.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvm {

// DetectState's values.
enum class SearchState : std::int32_t {
    Idle = 0,           // before StartAutoDetect
    ProbeDue = 1,       // the next tick opens the next combination and sends the probe
    AwaitingReply = 2,  // the probe is out; the next tick ends its wait
    ReplyArrived = 3,   // OnComm came; the next tick takes the bytes
};

class cAutoComm : public QObject {
    Q_OBJECT
public:
    static constexpr std::int32_t kFirstPort = 1;
    static constexpr std::int32_t kLastPort = 16;
    static constexpr int kStartDelayMs = 300;  // InitComm's interval: the first tick's delay
    static constexpr int kReplyDelayMs = 300;  // from the connection's OnComm to state 3's tick
    static constexpr int kNextProbeMs = 10;    // from the end of one probe to the next
    static constexpr int kMinProbeWaitMs = 100;
    // Extension of a probe wait that ran out while a burst was coming in: more than the
    // connection's 100 ms quiet gap plus one 50 ms poll period, so its OnComm comes first.
    static constexpr int kReplySettleMs = 200;

    // clock supplies the yields; it must outlive the detector.
    explicit cAutoComm(Clock& clock, QObject* parent = nullptr);
    ~cAutoComm() override;
    cAutoComm(const cAutoComm&) = delete;
    cAutoComm& operator=(const cAutoComm&) = delete;

    // Closes the connection's port, stops the timer and sets it to 300 ms, starts listening
    // to both (OnComm, OnSend, Tick), copies the probe; state 0, ComPort 0, BaudIndex -1.
    // Neither object is owned; a null one is skipped.
    void InitComm(cComm* oFrmComm, GuiTimer* oFrmTimer, const ByteBuffer& arrSendBuff);
    // State 1, ComPort 0, BaudIndex -1, timer started: the first probe begins 300 ms later.
    void StartAutoDetect();
    // Stops listening to the borrowed objects, for good: a tick that is yielding returns when
    // the yield does, and no further event is raised. The search also detaches itself just
    // before it raises AllOK.
    void Detach();
    bool Attached() const { return attached_; }

    // Port under test: 0 before the first, 1..16 during the walk, 17 after the last.
    std::int32_t ComPort() const { return ComPort_; }
    // BaudList[BaudIndex]; 0 while no rate of the current port has been tried.
    std::int32_t Baudrate() const;
    std::int32_t BaudIndex() const { return BaudIndex_; }
    // The state as its number, 0 to 3 (SearchState's values).
    std::int32_t DetectState() const { return static_cast<std::int32_t>(state_); }
    SearchState State() const { return state_; }
    const std::vector<std::int32_t>& BaudList() const { return BaudList_; }
    const ByteBuffer& ProbeData() const { return ProbeData_; }

    // Milliseconds to wait for a reply to a probe of length bytes at rate bit/s.
    static int ProbeWaitMs(std::size_t length, std::int32_t rate);

    // Handlers of the borrowed objects; public so tests can drive them.
    void oTimer_Timer();
    void oComm_OnComm();
    void oComm_OnSend(const tvm::ByteBuffer& SendBytes);

signals:
    // A reply has arrived (any bytes; neither CRC nor content is tested). Set isContinue to
    // true to go on with the next rate; it is false on entry. Raised before EndDetect.
    void RecvData(tvm::ByteBuffer& outData, bool& isContinue);
    // Before each probe's port is opened.
    void StartDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate);
    // A probe has ended: isOK true after RecvData, false when the port or the rate could not
    // be opened or the wait ran out.
    void EndDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate, bool isOK);
    // The search is over, with or without an answer. The detector is detached by then.
    void AllOK();

private:
    void NextProbe();
    void WaitRanOut();
    void ReplyArrived();
    void Finish();
    void RestartTimer(int ms);
    std::int32_t LastBaudIndex() const { return static_cast<std::int32_t>(BaudList_.size()) - 1; }
    // False once detached or when a borrowed object has gone.
    bool CanAct() const { return attached_ && oComm_ && oTimer_; }

    Clock& clock_;
    SearchState state_ = SearchState::Idle;
    std::vector<std::int32_t> BaudList_;
    std::int32_t ComPort_ = 0;
    std::int32_t BaudIndex_ = -1;
    ByteBuffer ProbeData_;
    ByteBuffer RecvBytes_;
    bool ContinueFlag_ = false;
    QPointer<cComm> oComm_;
    QPointer<GuiTimer> oTimer_;
    bool attached_ = false;
    bool waitExtended_ = false;  // the current probe's wait has had its one extension
    QMetaObject::Connection tickConnection_;
    QMetaObject::Connection commConnection_;
    QMetaObject::Connection sendConnection_;
};

}  // namespace tvm

#endif  // TVM_AUTODETECT_CAUTOCOMM_H
