// The trend's readings taken through the main window itself: a temperature read presses
// Command8 and a humidity read Command9, exactly as the operator would, so the fields CH1 and
// RH, PendingCode and the monitor show them as after a press of Read. The read settles with
// the window's report on that request (frmMain::RequestSettled, matched by its PendingCode):
// the value (-2048 is a sensor error), the module's exception, or no reply.
//
// Timeline of one read at 9600 bit/s:
//   t = 0        Read(Temperature): Command8 clicked, request sent, limit timer started
//   t ~ 0.45 s   the window reports the request answered -> Settled(Temperature, 23.5)
// Should no report come within kSettleLimitMs (the window's own no-reply deadline is far
// shorter), the read settles as no reply, so the trend never stalls.
//
// The line goes away (Lost) when the operator presses Close or the open port vanishes.
// Before each read, Unavailable() tells why none can be sent: the port is not open, or the
// station address box does not hold a station number (the click would only bring up the
// window's refusal).
#ifndef TVM_CONSOLE_WINDOW_TREND_READER_H
#define TVM_CONSOLE_WINDOW_TREND_READER_H

#include "clock.h"
#include "reply_outcome.h"
#include "trend_reader.h"

#include <QPointer>

#include <optional>

namespace tvm {

class frmMain;
class cComm;
struct CommandSpec;

class WindowTrendReader final : public trend::TrendReader {
    Q_OBJECT
public:
    static constexpr int kSettleLimitMs = 5000;

    // window and clock must outlive the reader.
    WindowTrendReader(frmMain& window, Clock& clock, QObject* parent = nullptr);

    QString Unavailable() const override;
    void Read(trend::Channel channel) override;
    // "COM3  station 1": the window's port and the station its address box names; the port
    // alone while the box holds no station number.
    QString Source() const override;
    int Station() const override;

private:
    static const CommandSpec& ReadCommand(trend::Channel channel);
    void OnRequestSettled(const ReplyOutcome& outcome);
    void OnLimit();
    void Abandon(const QString& why);

    frmMain& window_;
    QPointer<cComm> comm_;
    GuiTimer limit_;
    std::optional<trend::Channel> waiting_;
};

}  // namespace tvm

#endif  // TVM_CONSOLE_WINDOW_TREND_READER_H
