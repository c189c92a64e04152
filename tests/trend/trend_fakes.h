// Stand-ins for the trend's tests: a reader the test settles by hand (or at once), and wall
// time that follows the virtual clock.
#ifndef TVM_TESTS_TREND_TREND_FAKES_H
#define TVM_TESTS_TREND_TREND_FAKES_H

#include "clock.h"
#include "trend_reader.h"
#include "virtual_clock.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

namespace tvm::test {

// 2025-12-13T14:05:09.250Z, the wall time at virtual tick 0.
inline constexpr std::int64_t kWallStart = 1'765'634'709'250;

inline std::function<std::int64_t()> WallOf(VirtualClock& clock) {
    return [&clock] { return kWallStart + clock.GetTickCount(); };
}

class FakeReader final : public trend::TrendReader {
public:
    QString Unavailable() const override { return unavailable; }
    QString Source() const override { return source; }
    void Read(trend::Channel channel) override {
        reads.append(channel);
        if (answer) {
            emit Settled(channel, answer(channel));
        }
    }
    // Settles the read under way.
    void Settle(const trend::Reading& reading) { emit Settled(reads.last(), reading); }
    void Lose(const QString& why) { emit Lost(why); }

    QString unavailable;
    QString source;
    QList<trend::Channel> reads;
    // When set, every read settles before Read returns, with this reading.
    std::function<trend::Reading(trend::Channel)> answer;
};

}  // namespace tvm::test

#endif  // TVM_TESTS_TREND_TREND_FAKES_H
