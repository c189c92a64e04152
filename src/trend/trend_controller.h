// The trend's pace: while it runs, one sample every interval, each a temperature read followed
// by a humidity read, recorded as one point once both have settled.
//
// Timeline at a 2 s interval, replies taking about 0.45 s each:
//   t = 0      Start: point 1 begins (time stamp 0), temperature read
//   t = 0.45   temperature settled -> humidity read
//   t = 0.9    humidity settled -> point 1 appended (PointAdded)
//   t = 2      tick: point 2 begins (time stamp 2 s) ...
// A tick that comes while a sample is still under way (replies slower than the interval) is
// skipped, so samples never overlap. Pause stops the ticks; a sample under way still completes
// and is recorded. The first point after a start is marked as starting a run, so the chart
// does not join it to the point before the pause.
//
// The trend stops by itself, and says why in StateChanged's message, when the reader reports
// the line lost (the sample under way is dropped) or when a sample is due and the reader
// cannot read (the port is not open, the station address is not a number).
#ifndef TVM_TREND_TREND_CONTROLLER_H
#define TVM_TREND_TREND_CONTROLLER_H

#include "clock.h"
#include "trend_model.h"
#include "trend_reader.h"

#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

namespace tvm::trend {

enum class TrendState : std::uint8_t { Stopped, Running };

// The intervals offered, in seconds; kDefaultInterval is the one a new trend starts with.
inline constexpr std::array<int, 6> kIntervals = {1, 2, 5, 10, 30, 60};
inline constexpr int kDefaultInterval = 2;

class TrendController : public QObject {
    Q_OBJECT
public:
    // Wall time in ms since the epoch, for the points' time stamps.
    using WallClock = std::function<std::int64_t()>;

    // reader, model and clock must outlive the controller.
    TrendController(TrendReader& reader, TrendModel& model, Clock& clock, WallClock wallMs,
                    QObject* parent = nullptr);

    // Starts sampling at once and then every interval. False, with the reason in Message()
    // and in StateChanged, when the reader cannot read now.
    bool Start();
    // Stops the ticks (a sample under way still completes).
    void Pause();
    // One of kIntervals; a running trend keeps its phase from now on.
    void SetInterval(int seconds);
    int Interval() const { return intervalS_; }

    TrendState State() const { return state_; }
    // A sample is under way.
    bool Busy() const { return step_ != Step::Idle; }
    // Why the trend last stopped by itself, or why it could not start; "" otherwise.
    QString Message() const { return message_; }
    // Ticks that found a sample still under way.
    std::uint64_t SkippedTicks() const { return skipped_; }
    // Where the last sample recorded came from (TrendReader::Source as its read began).
    QString LastSource() const { return lastSource_; }

signals:
    void StateChanged(tvm::trend::TrendState state, const QString& message);
    void PointAdded();

private:
    enum class Step : std::uint8_t { Idle, Temperature, Humidity };

    void OnTick();
    void BeginSample();
    void OnSettled(Channel channel, const Reading& reading);
    void OnLost(const QString& why);
    void StopWith(const QString& message);

    TrendReader& reader_;
    TrendModel& model_;
    WallClock wallMs_;
    GuiTimer timer_;
    TrendState state_ = TrendState::Stopped;
    Step step_ = Step::Idle;
    int intervalS_ = kDefaultInterval;
    bool nextStartsRun_ = true;
    TrendPoint sample_;
    QString sampleSource_;
    QString lastSource_;
    QString message_;
    std::uint64_t skipped_ = 0;
};

}  // namespace tvm::trend

#endif  // TVM_TREND_TREND_CONTROLLER_H
