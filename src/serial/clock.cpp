#include "clock.h"

#include <QCoreApplication>

#include <algorithm>
#include <limits>

namespace tvm {

RealClock::RealClock() {
    elapsed_.start();
}

std::uint32_t RealClock::GetTickCount() {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed_.elapsed()));
}

void RealClock::DoEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

RealClock& RealClock::Instance() {
    static RealClock clock;
    return clock;
}

GuiTimer::GuiTimer(Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
    real_.setTimerType(Qt::PreciseTimer);
    connect(&real_, &QTimer::timeout, this, &GuiTimer::Fire);
}

GuiTimer::~GuiTimer() {
    if (clock_.DrivesTimers()) {
        clock_.TimerDisarmed(this);
    }
}

void GuiTimer::SetInterval(int ms) {
    interval_ = std::max(ms, 0);
    if (enabled_) {
        Arm();
    }
}

void GuiTimer::Start() {
    enabled_ = true;
    Arm();
}

void GuiTimer::Stop() {
    enabled_ = false;
    if (clock_.DrivesTimers()) {
        clock_.TimerDisarmed(this);
    } else {
        real_.stop();
    }
}

void GuiTimer::Arm() {
    due_ = clock_.GetTickCount() + static_cast<std::uint32_t>(interval_);
    if (clock_.DrivesTimers()) {
        if (interval_ > 0) {
            clock_.TimerArmed(this);
        } else {
            clock_.TimerDisarmed(this);
        }
        return;
    }
    if (interval_ > 0) {
        real_.start(interval_);
    } else {
        real_.stop();
    }
}

void GuiTimer::Fire() {
    if (enabled_ && interval_ > 0) {
        Arm();
    }
    emit Tick();
}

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
