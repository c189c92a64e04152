// Time base for the console: the 32-bit millisecond tick counter, the GUI timers and the
// "let pending events run" yield. Production code uses RealClock; tests use VirtualClock
// (tests/support/virtual_clock.h), which only moves when the test advances it and fires due
// timers in a fixed order. GuiTimer lives here, not in the console, because the headless
// simulator runs on it too.
#ifndef TVM_SERIAL_CLOCK_H
#define TVM_SERIAL_CLOCK_H

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdint>

namespace tvm {

class GuiTimer;

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary origin, wrapping at 2^32. Differences are taken in
    // wrap-around 32-bit arithmetic by every caller.
    virtual std::uint32_t GetTickCount() = 0;
    // Lets pending GUI events run, then returns.
    virtual void DoEvents() = 0;
    // True when timers are driven by this clock (virtual time) instead of the event loop.
    virtual bool DrivesTimers() const { return false; }
    virtual void TimerArmed(GuiTimer* /*timer*/) {}
    virtual void TimerDisarmed(GuiTimer* /*timer*/) {}
};

// Wall time from a monotonic clock; events through QCoreApplication::processEvents.
class RealClock final : public Clock {
public:
    RealClock();
    std::uint32_t GetTickCount() override;
    void DoEvents() override;
    static RealClock& Instance();

private:
    QElapsedTimer elapsed_;
};

// A GUI timer as the window sees it: start, stop, a millisecond interval, and a tick that
// reaches every connected handler in connection order. It repeats until stopped.
// An interval of 0 never ticks, even while enabled.
class GuiTimer : public QObject {
    Q_OBJECT
public:
    explicit GuiTimer(Clock& clock, QObject* parent = nullptr);
    ~GuiTimer() override;

    void SetInterval(int ms);  // a running timer restarts its countdown with the new interval
    int Interval() const { return interval_; }
    void Start();  // (re)starts the countdown from now
    void Stop();
    void SetEnabled(bool on) { on ? Start() : Stop(); }
    bool Enabled() const { return enabled_; }
    // Virtual time: the tick at which this timer is due next.
    std::uint32_t DueTick() const { return due_; }
    // Delivers one tick now to every handler, in connection order. A repeating timer is
    // re-armed before the handlers run, so a handler's own Stop/Start wins.
    void Fire();

signals:
    void Tick();

private:
    void Arm();
    Clock& clock_;
    QTimer real_;
    int interval_ = 0;
    bool enabled_ = false;
    std::uint32_t due_ = 0;
};

}  // namespace tvm

#endif  // TVM_SERIAL_CLOCK_H
