// The trend's pace on virtual time: a sample every interval, a temperature read then a
// humidity read, no overlap when replies are slow, pause, and stopping by itself.
#include "trend_controller.h"
#include "trend_fakes.h"
#include "trend_model.h"

#include <QSignalSpy>
#include <QtTest>

using tvm::VirtualClock;
using tvm::test::FakeReader;
using tvm::test::kWallStart;
using tvm::trend::Channel;
using tvm::trend::Reading;
using tvm::trend::TrendController;
using tvm::trend::TrendModel;
using tvm::trend::TrendPoint;
using tvm::trend::TrendState;

namespace {

// Members are built in declaration order, so the clock, reader and model exist before the
// controller receives references to them; declaring controller first would hand it unconstructed
// objects.
struct Rig {
    Rig() : controller(reader, model, clock, tvm::test::WallOf(clock)) {}
    // Settles the sample under way: temperature t, humidity h (tenths).
    void Answer(std::int16_t t, std::int16_t h) {
        // The first settle answers the temperature read under way; the controller then asks for
        // humidity, which the second settle answers, so swapping the two calls would give the
        // values to the wrong channels.
        reader.Settle(Reading::Tenths(t));
        reader.Settle(Reading::Tenths(h));
    }
    VirtualClock clock;
    FakeReader reader;
    TrendModel model;
    TrendController controller;
};

}  // namespace

class TstTrendController : public QObject {
    Q_OBJECT
private slots:
    void startSamplesAtOnceThenEveryInterval();
    void everyIntervalOnOffer_data();
    void everyIntervalOnOffer();
    void slowRepliesSkipTicksAndNeverOverlap();
    void pauseLetsTheSampleUnderWayFinish();
    void lostLineStopsAndDropsTheSample();
    void cannotReadAtStartOrLater();
    void strayReportsChangeNothing();
    void readerThatAnswersAtOnce();
};

void TstTrendController::startSamplesAtOnceThenEveryInterval() {
    Rig rig;
    QSignalSpy added(&rig.controller, &TrendController::PointAdded);
    QCOMPARE(rig.controller.Interval(), 2);
    // Advancing before Start shows that a point is stamped with the wall time at which its sample
    // began: this one gets kWallStart + 500.
    rig.clock.Advance(500);
    // Start issues the temperature read at once rather than waiting for the first tick.
    QVERIFY(rig.controller.Start());
    QCOMPARE(rig.controller.State(), TrendState::Running);
    QCOMPARE(rig.reader.reads, QList<Channel>{Channel::Temperature});
    rig.clock.Advance(450);
    // Settling the temperature triggers the humidity read immediately, but no point exists until
    // both readings are in.
    rig.reader.Settle(Reading::Tenths(235));
    QCOMPARE(rig.reader.reads, (QList<Channel>{Channel::Temperature, Channel::Humidity}));
    QCOMPARE(added.count(), 0);
    rig.clock.Advance(450);
    rig.reader.Settle(Reading::FromRegister(0xF800));
    QCOMPARE(added.count(), 1);
    // The point carries the time the sample began (500), not the time it settled (1400), and it
    // starts a run because it is the first point after Start.
    QCOMPARE(rig.model.At(0), (TrendPoint{kWallStart + 500, Reading::Tenths(235),
                                          Reading::FromRegister(0xF800), true}));

    // Ticks follow the Start time: 500 + 2000 = 2500, so 1400 + 1099 = 2499 is one millisecond
    // short.
    rig.clock.Advance(1099);  // t = 2499
    QCOMPARE(rig.reader.reads.size(), 2);
    rig.clock.Advance(1);  // t = 2500: the next sample
    QCOMPARE(rig.reader.reads.size(), 3);
    rig.Answer(240, 560);
    // 2500 + 2000 = 4500 is the following tick.
    rig.clock.Advance(2000);
    rig.Answer(241, 561);
    QCOMPARE(rig.model.Size(), std::size_t{3});
    QCOMPARE(rig.model.At(1).ms, kWallStart + 2500);
    QCOMPARE(rig.model.At(2).ms, kWallStart + 4500);
    // Only the first point after Start starts a run.
    QVERIFY(!rig.model.At(1).startsRun);
    QCOMPARE(rig.model.At(2).humidity, Reading::Tenths(561));
}

void TstTrendController::everyIntervalOnOffer_data() {
    QTest::addColumn<int>("seconds");
    for (const int s : tvm::trend::kIntervals) {
        QTest::newRow(qPrintable(QStringLiteral("%1 s").arg(s))) << s;
    }
}

void TstTrendController::everyIntervalOnOffer() {
    QFETCH(int, seconds);
    Rig rig;
    rig.controller.SetInterval(seconds);
    QCOMPARE(rig.controller.Interval(), seconds);
    rig.controller.Start();
    // Each round answers the sample under way and then advances one interval, which starts the
    // next sample. Four rounds give points at 0, s, 2s and 3s; the fifth sample started by the
    // last advance is never answered.
    for (int i = 0; i < 4; ++i) {
        rig.Answer(static_cast<std::int16_t>(i), 0);
        rig.clock.Advance(static_cast<std::uint32_t>(seconds) * 1000);
    }
    QCOMPARE(rig.model.Size(), std::size_t{4});
    for (std::size_t i = 0; i < 4; ++i) {
        QCOMPARE(rig.model.At(i).ms, kWallStart + static_cast<std::int64_t>(i) * seconds * 1000);
    }
    // SetInterval only accepts values in kIntervals.
    rig.controller.SetInterval(3);  // not on offer: ignored
    QCOMPARE(rig.controller.Interval(), seconds);
}

void TstTrendController::slowRepliesSkipTicksAndNeverOverlap() {
    Rig rig;
    rig.controller.SetInterval(1);
    rig.controller.Start();
    // At 1000 and 2000 the temperature read is still pending, so both ticks are counted as skipped
    // rather than queued.
    rig.clock.Advance(2500);  // two ticks while the temperature read is still under way
    QCOMPARE(rig.reader.reads.size(), 1);
    QCOMPARE(rig.controller.SkippedTicks(), std::uint64_t{2});
    // The skipped ticks cause no catch-up reads; only this one point results.
    rig.Answer(1, 2);
    QCOMPARE(rig.model.Size(), std::size_t{1});
    rig.clock.Advance(500);  // t = 3000: the next tick finds no sample under way
    // The three reads are temperature, humidity, and the temperature read for the tick at 3000.
    QCOMPARE(rig.reader.reads.size(), 3);
    QCOMPARE(rig.controller.SkippedTicks(), std::uint64_t{2});
}

void TstTrendController::pauseLetsTheSampleUnderWayFinish() {
    Rig rig;
    QSignalSpy state(&rig.controller, &TrendController::StateChanged);
    rig.controller.Start();
    rig.Answer(1, 1);
    rig.clock.Advance(2000);
    rig.reader.Settle(Reading::Tenths(2));
    // Pause comes after the second sample's temperature has settled, so its humidity read is still
    // pending. The state changes at once, with no message; the two StateChanged emissions are from
    // Start and Pause.
    rig.controller.Pause();
    QCOMPARE(rig.controller.State(), TrendState::Stopped);
    QCOMPARE(rig.controller.Message(), QString());
    QCOMPARE(state.count(), 2);
    rig.reader.Settle(Reading::Tenths(2));  // humidity of the sample under way
    QCOMPARE(rig.model.Size(), std::size_t{2});
    rig.clock.Advance(10000);
    // The four reads are two per sample, and none follow the pause.
    QCOMPARE(rig.reader.reads.size(), 4);  // no tick while paused

    rig.clock.Advance(300);
    // Restarting at 12300 samples at once, and that point starts a new run.
    rig.controller.Start();
    rig.Answer(3, 3);
    QCOMPARE(rig.model.Size(), std::size_t{3});
    QCOMPARE(rig.model.At(2).ms, kWallStart + 12300);
    QVERIFY(rig.model.At(2).startsRun);  // not joined to the point before the pause
}

void TstTrendController::lostLineStopsAndDropsTheSample() {
    Rig rig;
    QSignalSpy state(&rig.controller, &TrendController::StateChanged);
    rig.controller.Start();
    rig.Answer(1, 1);
    rig.clock.Advance(2000);
    rig.reader.Settle(Reading::Tenths(2));
    // The loss arrives while humidity is pending: the controller stops, and the message appears
    // both in Message() and as the second argument of StateChanged.
    rig.reader.Lose(QStringLiteral("the serial port COM3 was lost"));
    QCOMPARE(rig.controller.State(), TrendState::Stopped);
    QVERIFY(!rig.controller.Busy());
    QCOMPARE(rig.controller.Message(), QStringLiteral("the serial port COM3 was lost"));
    QCOMPARE(state.last().at(1).toString(), QStringLiteral("the serial port COM3 was lost"));
    // The half-finished sample holds a temperature but no humidity, and it is dropped.
    QCOMPARE(rig.model.Size(), std::size_t{1});
    rig.clock.Advance(10000);
    QCOMPARE(rig.reader.reads.size(), 4);   // the humidity read that the loss cut short
    rig.reader.Settle(Reading::Tenths(5));  // a late report of it
    QCOMPARE(rig.model.Size(), std::size_t{1});

    // Starting again starts afresh.
    rig.controller.Start();
    QCOMPARE(rig.controller.Message(), QString());
    QCOMPARE(rig.reader.reads.last(), Channel::Temperature);
}

void TstTrendController::cannotReadAtStartOrLater() {
    Rig rig;
    // While unavailable is set, Start fails without issuing any read and emits StateChanged once
    // with the reader's text.
    rig.reader.unavailable = QStringLiteral("the serial port is not open");
    QSignalSpy state(&rig.controller, &TrendController::StateChanged);
    QVERIFY(!rig.controller.Start());
    QCOMPARE(rig.controller.State(), TrendState::Stopped);
    QCOMPARE(rig.controller.Message(), QStringLiteral("the serial port is not open"));
    QCOMPARE(state.count(), 1);
    QVERIFY(rig.reader.reads.isEmpty());

    rig.reader.unavailable.clear();
    QVERIFY(rig.controller.Start());
    rig.Answer(1, 1);
    // Once the first sample is done, the reader refuses, so the tick at 2000 stops the controller
    // with that text instead of starting a third read.
    rig.reader.unavailable = QStringLiteral("the station address \"x\" is not a number");
    rig.clock.Advance(2000);
    QCOMPARE(rig.controller.State(), TrendState::Stopped);
    QCOMPARE(rig.controller.Message(), rig.reader.unavailable);
    QCOMPARE(rig.reader.reads.size(), 2);
}

void TstTrendController::strayReportsChangeNothing() {
    Rig rig;
    // Emitting Settled directly bypasses Settle. A report with nothing under way, or for a channel
    // other than the one requested, is ignored.
    emit rig.reader.Settled(Channel::Temperature, Reading::Tenths(9));  // nothing under way
    rig.controller.Start();
    emit rig.reader.Settled(Channel::Humidity, Reading::Tenths(9));  // not the one asked
    QCOMPARE(rig.reader.reads.size(), 1);
    rig.Answer(1, 2);
    QCOMPARE(rig.model.Size(), std::size_t{1});
    // The humidity comes from Answer (2), not from the stray 9.
    QCOMPARE(rig.model.At(0).humidity, Reading::Tenths(2));
}

void TstTrendController::readerThatAnswersAtOnce() {
    Rig rig;
    // This reader answers synchronously inside the read call. Ticks at 0, 5, 10, 15 and 20 s give
    // five points, and a Missing humidity is still stored as a point.
    rig.reader.answer = [](Channel c) {
        return c == Channel::Temperature ? Reading::Tenths(100) : Reading::Missing();
    };
    rig.controller.SetInterval(5);
    rig.controller.Start();
    rig.clock.Advance(20000);
    QCOMPARE(rig.model.Size(), std::size_t{5});
    QCOMPARE(rig.model.At(4).ms, kWallStart + 20000);
    QCOMPARE(rig.model.At(4).humidity, Reading::Missing());
}

QTEST_GUILESS_MAIN(TstTrendController)
#include "tst_trend_controller.moc"
