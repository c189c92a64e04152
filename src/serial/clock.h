// Time base for the console: the 32-bit millisecond tick counter, the GUI timers and the
// "let pending events run" yield. Production code uses RealClock; tests use VirtualClock,
// which only moves when the test advances it and fires due timers in a fixed order.
#ifndef TVM_SERIAL_CLOCK_H
#define TVM_SERIAL_CLOCK_H

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <vector>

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

// Deterministic time for tests. Time moves only in Advance(); due timers fire in order of
// due tick, ties in the order they were armed. DoEvents does nothing (no time passes).
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::uint32_t start = 0) : now_(start) {}
    ~VirtualClock() override;
    std::uint32_t GetTickCount() override { return now_; }
    void DoEvents() override { ++yields_; }
    bool DrivesTimers() const override { return true; }
    void TimerArmed(GuiTimer* timer) override;
    void TimerDisarmed(GuiTimer* timer) override;

    // Moves time forward by ms, firing every timer that falls due on the way.
    void Advance(std::uint32_t ms);
    // Fires the next due timer (moving time to it) if one is due within maxMs; returns it.
    GuiTimer* FireNext(std::uint32_t maxMs);
    std::uint32_t Yields() const { return yields_; }

private:
    struct Armed {
        GuiTimer* timer;
        std::uint64_t seq;
    };
    std::uint32_t now_;
    std::uint32_t yields_ = 0;
    std::uint64_t seq_ = 0;
    std::vector<Armed> armed_;
};

}  // namespace tvm

#endif  // TVM_SERIAL_CLOCK_H
