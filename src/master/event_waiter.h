// The real Waiter: a monotonic clock, and waits in Qt's event dispatcher, which wakes as
// soon as an open QSerialPort's read notifier fires (QtPComm's ports) or a timer or signal
// notifier does. Sleeps shorter than kSleepSpinUs are slept with the system's precise sleep
// instead, since Qt's timers have millisecond steps.
// Interrupt(): a SIGINT/SIGTERM/SIGHUP handler installed by InstallStopSignals sets a flag and
// wakes the dispatcher; loops poll StopRequested() between steps.
#ifndef TVM_MASTER_EVENT_WAITER_H
#define TVM_MASTER_EVENT_WAITER_H

#include "waiter.h"

#include <QElapsedTimer>
#include <QTimer>

namespace tvm::master {

class EventWaiter final : public Waiter {
public:
    static constexpr std::int64_t kSleepSpinUs = 3000;

    EventWaiter();
    std::int64_t NowUs() override;
    void WaitForInput(std::int64_t untilUs) override;
    void SleepUntil(std::int64_t untilUs) override;

private:
    QElapsedTimer elapsed_;
    QTimer wake_;
};

// Ctrl+C (SIGINT), SIGTERM and SIGHUP (the terminal went away) set the stop flag and wake any
// EventWaiter wait. Call once, from the main thread, after the QCoreApplication exists.
void InstallStopSignals();
bool StopRequested();

}  // namespace tvm::master

#endif  // TVM_MASTER_EVENT_WAITER_H
