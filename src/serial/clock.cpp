#include "clock.h"

#include <QCoreApplication>

#include <algorithm>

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

}  // namespace tvm
