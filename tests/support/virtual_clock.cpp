#include "virtual_clock.h"

#include <limits>

namespace tvm {

VirtualClock::~VirtualClock() = default;

void VirtualClock::TimerArmed(GuiTimer* timer) {
    TimerDisarmed(timer);
    armed_.push_back({timer, seq_++});
}

void VirtualClock::TimerDisarmed(GuiTimer* timer) {
    std::erase_if(armed_, [timer](const Armed& a) { return a.timer == timer; });
}

GuiTimer* VirtualClock::FireNext(std::uint32_t maxMs) {
    const Armed* next = nullptr;
    std::uint32_t bestWait = std::numeric_limits<std::uint32_t>::max();
    for (const Armed& a : armed_) {
        const std::uint32_t wait = a.timer->DueTick() - now_;  // wrap-around difference
        if (wait > maxMs) {
            continue;
        }
        if (next == nullptr || wait < bestWait || (wait == bestWait && a.seq < next->seq)) {
            next = &a;
            bestWait = wait;
        }
    }
    if (next == nullptr) {
        return nullptr;
    }
    GuiTimer* timer = next->timer;
    now_ += bestWait;
    timer->Fire();
    return timer;
}

void VirtualClock::Advance(std::uint32_t ms) {
    const std::uint32_t end = now_ + ms;
    while (true) {
        const std::uint32_t left = end - now_;
        if (FireNext(left) == nullptr) {
            break;
        }
    }
    now_ = end;
}

}  // namespace tvm
