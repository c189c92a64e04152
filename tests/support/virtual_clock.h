// Virtual time for tests: a Clock whose time moves only when the test says so, and which
// fires the GuiTimers armed on it in a fixed order.
#ifndef TVM_TESTS_SUPPORT_VIRTUAL_CLOCK_H
#define TVM_TESTS_SUPPORT_VIRTUAL_CLOCK_H

#include "clock.h"

#include <cstdint>
#include <vector>

namespace tvm {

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

#endif  // TVM_TESTS_SUPPORT_VIRTUAL_CLOCK_H
