#include "trend_controller.h"

#include <algorithm>
#include <utility>

namespace tvm::trend {

TrendController::TrendController(TrendReader& reader, TrendModel& model, Clock& clock,
                                 WallClock wallMs, QObject* parent)
    : QObject(parent),
      reader_(reader),
      model_(model),
      wallMs_(std::move(wallMs)),
      timer_(clock, this) {
    timer_.SetInterval(intervalS_ * 1000);
    connect(&timer_, &GuiTimer::Tick, this, &TrendController::OnTick);
    connect(&reader_, &TrendReader::Settled, this, &TrendController::OnSettled);
    connect(&reader_, &TrendReader::Lost, this, &TrendController::OnLost);
}

bool TrendController::Start() {
    if (state_ == TrendState::Running) {
        return true;
    }
    const QString why = reader_.Unavailable();
    if (!why.isEmpty()) {
        message_ = why;
        emit StateChanged(state_, message_);
        return false;
    }
    state_ = TrendState::Running;
    message_.clear();
    nextStartsRun_ = true;
    timer_.Start();
    emit StateChanged(state_, message_);
    if (step_ == Step::Idle) {
        BeginSample();
    }
    return state_ == TrendState::Running;
}

void TrendController::Pause() {
    if (state_ != TrendState::Running) {
        return;
    }
    timer_.Stop();
    state_ = TrendState::Stopped;
    message_.clear();
    emit StateChanged(state_, message_);
}

void TrendController::SetInterval(int seconds) {
    if (std::find(kIntervals.begin(), kIntervals.end(), seconds) == kIntervals.end()) {
        return;
    }
    intervalS_ = seconds;
    timer_.SetInterval(seconds * 1000);
}

void TrendController::OnTick() {
    if (state_ != TrendState::Running) {
        return;
    }
    if (step_ != Step::Idle) {
        ++skipped_;
        return;
    }
    BeginSample();
}

void TrendController::BeginSample() {
    const QString why = reader_.Unavailable();
    if (!why.isEmpty()) {
        StopWith(why);
        return;
    }
    sample_ = TrendPoint{};
    sample_.ms = wallMs_();
    sampleSource_ = reader_.Source();
    sample_.station = static_cast<std::int16_t>(reader_.Station());
    sample_.startsRun = nextStartsRun_;
    nextStartsRun_ = false;
    step_ = Step::Temperature;
    reader_.Read(Channel::Temperature);
}

void TrendController::OnSettled(Channel channel, const Reading& reading) {
    if (step_ == Step::Temperature && channel == Channel::Temperature) {
        sample_.temperature = reading;
        step_ = Step::Humidity;
        reader_.Read(Channel::Humidity);
    } else if (step_ == Step::Humidity && channel == Channel::Humidity) {
        sample_.humidity = reading;
        step_ = Step::Idle;
        model_.Append(sample_);
        lastSource_ = sampleSource_;
        emit PointAdded();
    }
}

void TrendController::OnLost(const QString& why) {
    step_ = Step::Idle;  // the sample under way goes with the line
    if (state_ == TrendState::Running) {
        StopWith(why);
    }
}

void TrendController::StopWith(const QString& message) {
    timer_.Stop();
    step_ = Step::Idle;
    state_ = TrendState::Stopped;
    message_ = message;
    emit StateChanged(state_, message_);
}

}  // namespace tvm::trend
