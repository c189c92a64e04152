// frmMain: the console's one working window. It owns the serial connection oComm and the
// search object oAC, shows the port controls, the device fields with their Read and SET
// buttons, and the monitor pane.
//
// The implementation is split by concern:
//   frm_main.cpp           load, unload, port controls, settings, monitor
//   frm_main_commands.cpp  the command buttons, SendCommand, the reply cycle
//   frm_main_search.cpp    the automatic search's wiring
#ifndef TVM_CONSOLE_FRM_MAIN_H
#define TVM_CONSOLE_FRM_MAIN_H

#include "ccomm.h"
#include "clock.h"
#include "console_services.h"
#include "reply_rules.h"
#include "frame_codec.h"
#include "reply_outcome.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Ui {
class frmMain;
}

namespace tvm {

class cAutoComm;
class WindowMenu;
struct CommandSpec;

class frmMain : public QWidget {
    Q_OBJECT
public:
    // Builds the window and runs its load steps (the "Serial port not found!" box, if any,
    // comes before the window is first shown).
    explicit frmMain(const ConsoleServices& services, QWidget* parent = nullptr);
    ~frmMain() override;
    frmMain(const frmMain&) = delete;
    frmMain& operator=(const frmMain&) = delete;

    // The controls, by their names in the form.
    Ui::frmMain& ui() const { return *ui_; }

    // The monitor holds the last kMonitorLines lines; a session that logs more loses its
    // oldest lines, and the monitor's top line then says how many went (MonitorDropLine). At
    // about 600 bytes a laid-out line of a request or reply, a full monitor takes about 6 MB.
    static constexpr int kMonitorLines = 10'000;
    // The top line of a monitor that has dropped `dropped` lines.
    static QString MonitorDropLine(std::uint64_t dropped);

    // Appends text and CR LF to the monitor and moves the caret to the end; beyond
    // kMonitorLines lines the oldest go.
    void AddMonitorLine(const QString& text);
    // The monitor's whole text, line breaks as CR LF.
    QString MonitorText() const;
    // From now on every line that AddMonitorLine adds (each line of a text with line breaks)
    // starts with prefix(); an empty function adds nothing.
    void SetMonitorLinePrefix(std::function<QString()> prefix);
    // The window's context menu and shortcuts (window_menu.h).
    WindowMenu* Menu() const { return menu_.get(); }

    bool AllowMonitor = true;
    std::int32_t PendingCode = 0;

    cComm* Comm() const { return oComm.get(); }
    cAutoComm* AutoComm() const { return oAC.get(); }
    GuiTimer* Timer1Timer() const { return Timer1; }
    GuiTimer* PollTimer() const { return timerPCComm; }

signals:
    // Once per request the window sent: its reply was decoded, it was refused with an
    // exception, or no reply came before the deadline. Not raised for the search's probes.
    void RequestSettled(const tvm::ReplyOutcome& outcome);

protected:
    void closeEvent(QCloseEvent* event) override;

    // --- load, unload, port controls, monitor (frm_main.cpp) ---
private:
    void Form_Load();
    void Form_Unload();
    void ApplyFonts();
    void SetButtonState();
    void cmdOpenPort_Click();
    void cmdClosePort_Click();
    // ComboPort's list is about to drop down: lists the openable ports again (port closed).
    // Lists the first count entries of ports as "COM<n>", each with its device as tooltip.
    void FillPortList(const std::vector<std::int32_t>& ports, std::int32_t count);
    void ComboPort_DropDown();
    void Command23_Click();
    void oComm_OnLost();
    // The stored list position under Config/key (missing reads as 0); -1 unless it is a
    // whole number from 0 to count - 1.
    int StoredPosition(const QString& key, int count) const;
    // Stores the ComboPort and Combt positions as decimal text ("-1": none selected).
    void StorePositions();

    // --- command buttons and the reply cycle (frm_main_commands.cpp) ---
private:
    void ConnectCommandButtons();
    // The click of any command button: checks the typed input, sets PendingCode, prepares
    // the field (the row's, found at connect time; null for a row without one) and sends the
    // row's request. Refused input changes nothing.
    void Command_Click(const CommandSpec& spec, QWidget* field);
    // Tells the operator that field's text is not a number in range (operator text).
    void RefuseNumber(const QWidget* field, const QString& range);
    // Replaces the unsupported position of `bt` by its fallback.
    void bt_Guard();
    // Sends the request text's frame, or queues it behind the request under way (or the
    // guard after one given up): one request at a time on the line, in the order pressed.
    void SendCommand(const QString& text);
    // Writes one frame and starts waiting for its reply.
    void Transmit(const ByteBuffer& frame, std::int32_t code);
    // Sends the first queued press once the line is free.
    void SendQueued();
    // The guard after a given-up request ran out: the line may take the next request.
    void LateGuard_Timer();
    // Whether bytes heard now may still push the guard back: a line that never falls quiet
    // (noise, a floating line) holds presses back for twice the guard at most.
    bool GuardMayGrow() const;
    // The port closed: queued presses, the guard and what the line was known to do go.
    void ForgetLine();
    void oComm_OnComm();
    void Timer1_Timer();
    void ProcessResponse();
    // Shows the reply held in reply_ in the decode's field; each step needs its own bytes.
    void DecodeReply(std::int32_t code);
    // The request's deadline ran out: says so, unless a burst is still settling.
    void ReplyDeadline_Timer();
    // Forgets the waiting request; its report is held until Report().
    void SettleRequest(ReplyStatus status, std::uint16_t value = 0, std::uint8_t exception = 0);
    // Sends the next queued press, then reports the settled request (RequestSettled), so a
    // listener's own press queues behind the operator's.
    void ReportSettled();

    // --- automatic search (frm_main_search.cpp) ---
private:
    // Connects Command1's click. Called once at load, after ConnectCommandButtons, so that
    // on Timer1 the window's own handler stays connected ahead of any detector's.
    void ConnectSearch();
    // Lets go of the detector in oAC: it stops acting at once and is deleted once control
    // is back in the event loop (or with the window), never inside one of its own events.
    void ReleaseAutoComm();
    void Command1_Click();
    void oAC_StartDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate);
    void oAC_EndDetect(std::int32_t CurCommPort, std::int32_t CurBaudrate, bool isOK);
    void oAC_RecvData(tvm::ByteBuffer& outData, bool& isContinue);
    void oAC_AllOK();

private:
    ConsoleServices services_;
    std::unique_ptr<Ui::frmMain> ui_;
    GuiTimer* timerPCComm = nullptr;  // the connection's poll timer (owned by the window)
    GuiTimer* Timer1 = nullptr;       // settle timer of the reply cycle; borrowed by the search
    GuiTimer* Timer2 = nullptr;       // never started
    std::unique_ptr<cComm> oComm;
    std::unique_ptr<cAutoComm> oAC;
    ByteBuffer reply_;  // the reply last taken from the connection
    // The window's requests on its line, one at a time: the one under way (a reply is decoded
    // only when it answers it), the presses queued behind it, the request given up while the
    // line is guarded against its late reply, and what the line does with our own bytes.
    struct WaitingRequest {
        device::PendingRequest pending;
        std::int32_t code = 0;  // PendingCode it was sent under
        int deadlineMs = 0;     // from the send to giving up
    };
    struct QueuedPress {
        ByteBuffer frame;
        std::int32_t code = 0;
    };
    struct Requests {
        std::optional<WaitingRequest> waiting;
        std::deque<QueuedPress> queued;
        std::optional<device::Request> givenUp;  // while the late-reply guard runs
        std::uint32_t givenUpTick = 0;           // when it was given up
        device::LineEcho echo;
        std::optional<ReplyOutcome> unreported;  // settled, RequestSettled still to come
    };
    static constexpr std::size_t kMaxQueued = 16;
    Requests requests_;
    GuiTimer* replyDeadline_ = nullptr;  // one-shot, from each send
    GuiTimer* lateGuard_ = nullptr;      // one-shot, from each give-up and each late burst
    std::vector<std::pair<std::int32_t, QWidget*>> decodeFields_;  // PendingCode -> its field
    float lastSignedValue_ = 0;  // the last signed conversion of any field
    std::function<QString()> monitorLinePrefix_;
    // Lines the monitor dropped since it last started afresh; its top line says so.
    std::uint64_t monitorDropped_ = 0;
    // Drops the oldest lines beyond kMonitorLines and keeps the top line's count up to date.
    void TrimMonitor();
    std::unique_ptr<WindowMenu> menu_;  // last: goes first, while the controls are still there
};

}  // namespace tvm

#endif  // TVM_CONSOLE_FRM_MAIN_H
