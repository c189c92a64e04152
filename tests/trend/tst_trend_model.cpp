// The trend's history on its own: readings, decimation to the plot's columns, gaps, the bound
// on memory, and the CSV text. No GUI, no time: points carry their own time stamps.
#include "trend_csv.h"
#include "trend_model.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <utility>
#include <vector>

using tvm::trend::Channel;
using tvm::trend::ChannelView;
using tvm::trend::PlotPoint;
using tvm::trend::Reading;
using tvm::trend::ReadingStatus;
using tvm::trend::TrendModel;
using tvm::trend::TrendPoint;
using tvm::trend::TrendView;

// Registers Reading with the meta-type system so that it can be a QTest data column in
// readingFromRegister_data.
Q_DECLARE_METATYPE(Reading)

namespace {

constexpr std::int64_t kStart = 1'765'634'709'250;  // 2025-12-13T14:05:09.250Z

// One reading per letter: o valid (value = 100 + index), E sensor error, N no reply,
// X exception 02.
Reading ReadingOf(QChar letter, int index) {
    // Any letter other than o, E or N falls to the default, so 'X' and any other letter all give
    // Refused(2).
    switch (letter.toLatin1()) {
        case 'o':
            // 100 + index in tenths keeps every valid value at 10.0 or more and distinct, which
            // the check in gapsBreakTheLine relies on.
            return Reading::Tenths(static_cast<std::int16_t>(100 + index));
        case 'E':
            return Reading::FromRegister(0xF800);
        case 'N':
            return Reading::Missing();
        default:
            return Reading::Refused(2);
    }
}

// Points 1 s apart from the patterns; restarts marks the points that start a run.
TrendModel FromPatterns(const QString& temperature, const QString& humidity,
                        const QList<int>& restarts = {}) {
    TrendModel model;
    for (int i = 0; i < temperature.size(); ++i) {
        TrendPoint p;
        // Points are spaced 1000 ms from kStart, which lets RunsText turn times back into indices.
        p.ms = kStart + i * 1000;
        p.temperature = ReadingOf(temperature[i], i);
        p.humidity = ReadingOf(humidity[i], i);
        p.startsRun = restarts.contains(i);
        model.Append(p);
    }
    return model;
}

// Runs as point indices, "0-4,6-9" (a run of one point: "5-5"); points are 1 s apart.
QString RunsText(const ChannelView& view) {
    QStringList runs;
    for (const auto& run : view.runs) {
        // Dividing by 1000 recovers the index; this only holds for models built by FromPatterns.
        runs << QStringLiteral("%1-%2")
                    .arg((run.front().ms - kStart) / 1000)
                    .arg((run.back().ms - kStart) / 1000);
    }
    return runs.join(QLatin1Char(','));
}

// A slow sine with noise-free spikes, in tenths.
std::int16_t Wave(std::size_t i) {
    // The values stay between 170 and 330 tenths, so the spikes at 900 and -400 are the only
    // extremes.
    const double v = 250 + 80 * std::sin(static_cast<double>(i) / 700.0);
    return static_cast<std::int16_t>(std::lround(v));
}

}  // namespace

class TstTrendModel : public QObject {
    Q_OBJECT
private slots:
    void readingFromRegister_data();
    void readingFromRegister();
    void pointsKeepEveryStatus();

    void fewPointsAreDrawnExactly();
    void decimationKeepsExtremesAndRealPoints_data();
    void decimationKeepsExtremesAndRealPoints();
    void gapsBreakTheLine_data();
    void gapsBreakTheLine();
    void oneErrorAmongADayStillBreaksTheLine();
    void decimatedLinesNeverCrossAGap_data();
    void decimatedLinesNeverCrossAGap();
    void aNewPointLeavesTheEarlierSlicesDrawn_data();
    void aNewPointLeavesTheEarlierSlicesDrawn();
    void memoryIsBoundedAndTheOldestGo();
    void clockSetBackNeverRunsTheLineBackwards();
    void clearForgetsEverything();

    void isoTime_data();
    void isoTime();
    void localOffsetFollowsTheZone();
    void tenthsText_data();
    void tenthsText();
    void csvHasOneRowPerPoint();
};

void TstTrendModel::readingFromRegister_data() {
    QTest::addColumn<int>("raw");
    QTest::addColumn<Reading>("expected");
    // The register is read as signed 16-bit tenths. Only 0xF800 becomes SensorError, with zero
    // fields; its neighbour 0xF801 is still an ordinary value.
    QTest::newRow("23.5") << 0x00EB << Reading::Tenths(235);
    QTest::newRow("-0.5") << 0xFFFB << Reading::Tenths(-5);
    QTest::newRow("-2048 is Err") << 0xF800 << Reading{ReadingStatus::SensorError, 0, 0};
    QTest::newRow("-2047 is a value") << 0xF801 << Reading::Tenths(-2047);
    QTest::newRow("lowest") << 0x8000 << Reading::Tenths(-32768);
}

void TstTrendModel::readingFromRegister() {
    QFETCH(int, raw);
    QFETCH(Reading, expected);
    QCOMPARE(Reading::FromRegister(static_cast<std::uint16_t>(raw)), expected);
}

void TstTrendModel::pointsKeepEveryStatus() {
    // These points cover both int16 limits, every status that is not valid, and several refusal
    // codes, so the loop checks that At returns each field unchanged.
    const TrendPoint points[] = {
        {kStart, Reading::Tenths(-32768), Reading::Tenths(32767), true},
        {kStart + 1, Reading::FromRegister(0xF800), Reading::Missing(), false},
        {kStart + 2, Reading::Refused(0x0B), Reading::Refused(0xFF), false},
    };
    TrendModel model;
    for (const TrendPoint& p : points) {
        model.Append(p);
    }
    QCOMPARE(model.Size(), std::size(points));
    for (std::size_t i = 0; i < std::size(points); ++i) {
        QVERIFY2(model.At(i) == points[i], qPrintable(QString::number(i)));
    }
}

void TstTrendModel::fewPointsAreDrawnExactly() {
    TrendModel model;
    std::vector<PlotPoint> expected;
    for (int i = 0; i < 10; ++i) {
        // Even indices give 200 + i and odd ones -50 - i. The maximum is 208 (i = 8), giving 20.8;
        // the minimum is -59 (i = 9), giving -5.9.
        const auto tenths = static_cast<std::int16_t>(i % 2 == 0 ? 200 + i : -50 - i);
        model.Append({kStart + i * 2000, Reading::Tenths(tenths), Reading::Tenths(500), i == 0});
        expected.push_back({kStart + i * 2000, tenths / 10.0});
    }
    // Ten points on 800 columns are too few to decimate, so the run must equal expected exactly.
    const TrendView view = model.View(800);
    QVERIFY(!view.empty);
    QCOMPARE(view.firstMs, kStart);
    QCOMPARE(view.lastMs, kStart + 18000);
    const ChannelView& t = view.Of(Channel::Temperature);
    QCOMPARE(t.runs.size(), std::size_t{1});
    QVERIFY(t.runs[0] == expected);
    QCOMPARE(t.min, -5.9);
    QCOMPARE(t.max, 20.8);
    QCOMPARE(view.Of(Channel::Humidity).PointCount(), std::size_t{10});
}

void TstTrendModel::decimationKeepsExtremesAndRealPoints_data() {
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("intervalMs");
    QTest::newRow("10 000 at 1 s, 300 columns") << 10'000 << 300 << 1000;
    QTest::newRow("a day at 1 s, 1000 columns") << 86'400 << 1000 << 1000;
    QTest::newRow("a day at 1 s, 64 columns") << 86'400 << 64 << 1000;
    QTest::newRow("3 000 at 60 s, 1000 columns") << 3'000 << 1000 << 60'000;
}

// Every drawn point is a point held, in order of time; per column at most four; the first, the
// last, the highest and the lowest reading are among them.
void TstTrendModel::decimationKeepsExtremesAndRealPoints() {
    QFETCH(int, points);
    QFETCH(int, columns);
    QFETCH(int, intervalMs);
    TrendModel model;
    std::set<std::pair<std::int64_t, double>> held;
    // One spike sits at a third of the points and one at two thirds, well inside the run, so they
    // can only survive if decimation keeps extremes.
    const auto spikeHigh = static_cast<std::size_t>(points / 3);
    const auto spikeLow = static_cast<std::size_t>(points * 2 / 3);
    for (std::size_t i = 0; i < static_cast<std::size_t>(points); ++i) {
        std::int16_t t = Wave(i);
        if (i == spikeHigh) {
            t = 900;
        } else if (i == spikeLow) {
            t = -400;
        }
        const std::int64_t ms = kStart + static_cast<std::int64_t>(i) * intervalMs;
        model.Append(
            {ms, Reading::Tenths(t), Reading::Tenths(static_cast<std::int16_t>(i % 1000)), i == 0});
        // Every appended (time, value) pair is recorded so that each drawn point can be matched to
        // a real reading.
        held.insert({ms, t / 10.0});
    }
    // Even a full day at 1 s stays within the model's bucket limit.
    QVERIFY(model.BucketCount() <= model.MaxBuckets());
    const TrendView view = model.View(columns);
    const ChannelView& t = view.Of(Channel::Temperature);
    QCOMPARE(t.runs.size(), std::size_t{1});
    const auto& run = t.runs[0];
    QVERIFY2(run.size() <= static_cast<std::size_t>(4 * columns),
             qPrintable(QString::number(run.size())));
    QVERIFY(run.size() >= static_cast<std::size_t>(columns));  // the data fill every column
    for (std::size_t i = 0; i < run.size(); ++i) {
        // The comparison can be exact because both sides compute the value as t / 10.0.
        QVERIFY2(held.count({run[i].ms, run[i].value}) == 1, qPrintable(QString::number(i)));
        if (i > 0) {
            QVERIFY(run[i - 1].ms < run[i].ms);
        }
    }
    QVERIFY(std::find(run.begin(), run.end(),
                      PlotPoint{kStart + static_cast<std::int64_t>(spikeHigh) * intervalMs,
                                90.0}) != run.end());
    QVERIFY(std::find(run.begin(), run.end(),
                      PlotPoint{kStart + static_cast<std::int64_t>(spikeLow) * intervalMs,
                                -40.0}) != run.end());
    QCOMPARE(run.front().ms, kStart);
    QCOMPARE(run.back().ms, kStart + static_cast<std::int64_t>(points - 1) * intervalMs);
    QCOMPARE(t.max, 90.0);
    QCOMPARE(t.min, -40.0);
    QCOMPARE(view.Of(Channel::Humidity).min, 0.0);
    QCOMPARE(view.Of(Channel::Humidity).max, 99.9);
}

void TstTrendModel::gapsBreakTheLine_data() {
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<QString>("humidity");
    QTest::addColumn<QList<int>>("restarts");
    QTest::addColumn<QString>("temperatureRuns");
    QTest::addColumn<QString>("humidityRuns");
    // An invalid reading breaks only its own channel, while a restart breaks both; one-point runs
    // such as 3-3 are still drawn. In the last row, index 2 is E and index 3 starts a run, so
    // temperature gives 0-1 and 3-5.
    QTest::newRow("Err in the middle") << "ooooEoooo"
                                       << "ooooooooo" << QList<int>{} << "0-3,5-8"
                                       << "0-8";
    QTest::newRow("no reply to both") << "oooNNooo"
                                      << "oooNNooo" << QList<int>{} << "0-2,5-7"
                                      << "0-2,5-7";
    QTest::newRow("exception") << "ooXoo"
                               << "ooooo" << QList<int>{} << "0-1,3-4"
                               << "0-4";
    QTest::newRow("leading and trailing Err") << "EEoooEE"
                                              << "ooooooo" << QList<int>{} << "2-4"
                                              << "0-6";
    QTest::newRow("every reading Err") << "EEEE"
                                       << "NNNN" << QList<int>{} << ""
                                       << "";
    QTest::newRow("one reading between gaps") << "ooEoEoo"
                                              << "ooooooo" << QList<int>{} << "0-1,3-3,5-6"
                                              << "0-6";
    QTest::newRow("a restart after a pause") << "oooooo"
                                             << "oooooo" << QList<int>{3} << "0-2,3-5"
                                             << "0-2,3-5";
    QTest::newRow("a restart after an Err") << "ooEooo"
                                            << "oooooo" << QList<int>{3} << "0-1,3-5"
                                            << "0-2,3-5";
}

void TstTrendModel::gapsBreakTheLine() {
    QFETCH(QString, temperature);
    QFETCH(QString, humidity);
    QFETCH(QList<int>, restarts);
    QFETCH(QString, temperatureRuns);
    QFETCH(QString, humidityRuns);
    TrendModel model = FromPatterns(temperature, humidity, restarts);
    const TrendView view = model.View(500);
    QCOMPARE(RunsText(view.Of(Channel::Temperature)), temperatureRuns);
    QCOMPARE(RunsText(view.Of(Channel::Humidity)), humidityRuns);
    // hasValues is false only when the channel holds no valid reading at all.
    QCOMPARE(view.Of(Channel::Temperature).hasValues, !temperatureRuns.isEmpty());
    // Gaps draw nothing: no drawn value is 0 unless a reading was.
    for (const auto& run : view.Of(Channel::Temperature).runs) {
        for (const PlotPoint& p : run) {
            // ReadingOf puts every valid value at 10.0 or more, so a gap drawn as a zero or a
            // filler value would fail here.
            QVERIFY(p.value >= 10.0);
        }
    }
}

// One sensor error in a day at 1 s, drawn on 500 columns (173 points to a column): the line
// still breaks there, and the gap's edges are the readings next to it.
void TstTrendModel::oneErrorAmongADayStillBreaksTheLine() {
    TrendModel model;
    constexpr int kErrAt = 43'200;
    for (int i = 0; i < 86'400; ++i) {
        const Reading t = i == kErrAt ? Reading::FromRegister(0xF800) : Reading::Tenths(Wave(i));
        model.Append({kStart + i * 1000LL, t, Reading::Tenths(500), i == 0});
    }
    const TrendView view = model.View(500);
    const ChannelView& t = view.Of(Channel::Temperature);
    QCOMPARE(t.runs.size(), std::size_t{2});
    const std::int64_t errMs = kStart + kErrAt * 1000LL;
    // The gap's edges are the exact readings beside the error, even though the error sits inside a
    // column holding about 173 points.
    QCOMPARE(t.runs[0].back().ms, errMs - 1000);
    QCOMPARE(t.runs[1].front().ms, errMs + 1000);
    QCOMPARE(view.Of(Channel::Humidity).runs.size(), std::size_t{1});
}

void TstTrendModel::decimatedLinesNeverCrossAGap_data() {
    QTest::addColumn<int>("points");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("errorsPerThousand");
    // In the last row the capacity of 7000 is below 30000 points, so the oldest points are
    // dropped.
    QTest::newRow("sparse errors, 3 points a column") << 3000 << 100000 << 1000 << 5;
    QTest::newRow("dense errors, 40 points a column") << 20000 << 100000 << 500 << 100;
    QTest::newRow("bursts, 1 point a column") << 400 << 100000 << 800 << 300;
    QTest::newRow("dropped front, dense errors") << 30000 << 7000 << 300 << 100;
}

// Random readings with random errors and restarts (a fixed seed): every drawn point is a valid
// reading held; no drawn line joins two readings with an error or a restart between them; the
// first and the last valid reading are drawn.
void TstTrendModel::decimatedLinesNeverCrossAGap() {
    QFETCH(int, points);
    QFETCH(int, capacity);
    QFETCH(int, columns);
    QFETCH(int, errorsPerThousand);
    // A fixed seed makes the sequence repeatable, so a failure reproduces.
    QRandomGenerator random(4711);
    // The second argument caps BucketCount, as memoryIsBoundedAndTheOldestGo checks with 64.
    TrendModel model(static_cast<std::size_t>(capacity), 256);
    for (int i = 0; i < points; ++i) {
        const bool error = static_cast<int>(random.bounded(1000)) < errorsPerThousand;
        const bool restart = random.bounded(1000) < 3;
        // Values are drawn from [-400, 1200) tenths.
        const auto value = static_cast<std::int16_t>(random.bounded(-400, 1200));
        model.Append({kStart + i * 1000LL, error ? Reading::Missing() : Reading::Tenths(value),
                      Reading::Tenths(1), restart});
    }
    // Held readings by time; breaks are the times of errors and of restarts.
    std::map<std::int64_t, double> valid;
    std::vector<std::int64_t> breaks;  // a line may not span (a, b] holding one of these
    std::vector<std::int64_t> restarts;
    // Expectations are read back from the model rather than from what was appended, so in the
    // dropped-front row only the points still held count.
    for (std::size_t i = 0; i < model.Size(); ++i) {
        const TrendPoint p = model.At(i);
        // Times increase with i, so breaks and restarts come out sorted, as the binary searches
        // below require.
        if (p.startsRun) {
            restarts.push_back(p.ms);
        }
        if (p.temperature.Valid()) {
            valid[p.ms] = p.temperature.Value();
        } else {
            breaks.push_back(p.ms);
        }
    }
    const TrendView view = model.View(columns);
    const ChannelView& t = view.Of(Channel::Temperature);
    QVERIFY(!t.runs.empty());
    QCOMPARE(t.runs.front().front().ms, valid.begin()->first);
    QCOMPARE(t.runs.back().back().ms, valid.rbegin()->first);
    for (const auto& run : t.runs) {
        for (std::size_t i = 0; i < run.size(); ++i) {
            const auto held = valid.find(run[i].ms);
            QVERIFY(held != valid.end());
            QCOMPARE(run[i].value, held->second);
            if (i == 0) {
                continue;
            }
            const std::int64_t a = run[i - 1].ms;
            const std::int64_t b = run[i].ms;
            QVERIFY(a < b);
            // upper_bound finds the first break after a; if it is at or before b, the segment
            // spans it. For example, a = 10000, a break at 11000 and b = 12000 fails. A restart at
            // b itself also fails, since the line would join across it.
            const auto error = std::upper_bound(breaks.begin(), breaks.end(), a);
            if (error != breaks.end() && *error <= b) {
                QFAIL(qPrintable(QStringLiteral("line across an error at %1").arg(*error)));
            }
            const auto restart = std::upper_bound(restarts.begin(), restarts.end(), a);
            if (restart != restarts.end() && *restart <= b) {
                QFAIL(qPrintable(QStringLiteral("line across a restart at %1").arg(*restart)));
            }
        }
    }
}

// A history that outgrows its capacity keeps the newest points only, in bounded buckets; what
// is drawn is what is held.
// Over fixed slices (a time span past the newest point), each point appended leaves every
// drawn point of the slices before the newest point's slice as it was, unless it made the
// buckets coarser; nothing is drawn past the newest point.
void TstTrendModel::aNewPointLeavesTheEarlierSlicesDrawn_data() {
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<int>("columns");
    QTest::newRow("every reading drawn") << QString(200, QLatin1Char('o')) << 800;
    QTest::newRow("four readings a slice") << QString(2000, QLatin1Char('o')) << 500;
    // The 32-letter pattern repeated 40 times gives 1280 points, with errors, no-replies and
    // exceptions in every repeat.
    QTest::newRow("gaps in the slices")
        << QStringLiteral("ooooEoooNNooooXooooooEEooooooooo").repeated(40) << 300;
}

void TstTrendModel::aNewPointLeavesTheEarlierSlicesDrawn() {
    QFETCH(QString, temperature);
    QFETCH(int, columns);
    const auto n = static_cast<std::int64_t>(temperature.size());
    // The view's end is fixed past the last point, so the slices do not move as points arrive.
    const std::int64_t to = kStart + n * 1000 + 5000;  // past the newest point
    // This is a slice's width rounded up. With 200 points: (205000 + 1) / 800 = 256, plus 1 gives
    // 257 ms.
    const std::int64_t sliceMs = (to - kStart + 1) / columns + 1;
    TrendModel model;
    std::vector<PlotPoint> before;
    for (std::int64_t i = 0; i < n; ++i) {
        TrendPoint p;
        p.ms = kStart + i * 1000;
        p.temperature = ReadingOf(temperature[static_cast<qsizetype>(i)], static_cast<int>(i));
        p.humidity = Reading::Tenths(500);
        // The bucket width is read before Append so that a coarsening caused by this point can be
        // detected.
        const std::int64_t bucketMs = model.BucketMs();
        model.Append(p);
        std::vector<PlotPoint> drawn;
        const TrendView view = model.View(columns, kStart, to);
        for (const auto& run : view.Of(Channel::Temperature).runs) {
            drawn.insert(drawn.end(), run.begin(), run.end());
        }
        // Every point drawn before the newest point's slice (less a slice's slack) stays.
        // (Unless the buckets just grew: then the slices' contents move.)
        const std::int64_t keptBefore = model.BucketMs() == bucketMs ? p.ms - 2 * sliceMs : 0;
        for (const PlotPoint& q : before) {
            if (q.ms < keptBefore) {
                QVERIFY2(std::find(drawn.begin(), drawn.end(), q) != drawn.end(),
                         qPrintable(QStringLiteral("point %1: %2 lost").arg(i).arg(q.ms)));
            }
        }
        for (const PlotPoint& q : drawn) {
            // Nothing is drawn past the newest point, even though the view extends 5 s beyond it.
            QVERIFY(q.ms <= p.ms);
        }
        // This step's drawing becomes the baseline for the next point.
        before = std::move(drawn);
    }
}

void TstTrendModel::memoryIsBoundedAndTheOldestGo() {
    // The model holds at most 1000 points and 64 buckets.
    TrendModel model(1000, 64);
    for (int i = 0; i < 5000; ++i) {
        // The spike at 100 is dropped later; the dip at 4500 stays among the newest 1000 points.
        const auto t = static_cast<std::int16_t>(i == 100 ? 999 : (i == 4500 ? -300 : 200));
        const Reading h = i == 4100 ? Reading::Missing() : Reading::Tenths(500);
        model.Append({kStart + i * 1000LL, Reading::Tenths(t), h, i == 0});
        QVERIFY(model.Size() <= 1000);
        QVERIFY(model.BucketCount() <= 64);
    }
    QCOMPARE(model.Size(), std::size_t{1000});
    // 5000 appended minus 1000 held gives 4000 dropped.
    QCOMPARE(model.Dropped(), std::uint64_t{4000});
    QCOMPARE(model.At(0).ms, kStart + 4000 * 1000LL);
    QCOMPARE(model.At(999).ms, kStart + 4999 * 1000LL);

    const TrendView view = model.View(300);
    QCOMPARE(view.firstMs, kStart + 4000 * 1000LL);
    const ChannelView& t = view.Of(Channel::Temperature);
    QCOMPARE(t.max, 20.0);  // the spike at point 100 went with it
    QCOMPARE(t.min, -30.0);
    QCOMPARE(t.runs.size(), std::size_t{1});
    QVERIFY(t.runs[0].front().ms >= view.firstMs);
    // The missing humidity at 4100 splits humidity into two runs, while temperature stays whole.
    QCOMPARE(RunsText(view.Of(Channel::Humidity)), QStringLiteral("4000-4099,4101-4999"));
    QCOMPARE(RunsText(t), QStringLiteral("4000-4999"));

    // Dropping on into the gap: it stays where it is until it goes itself.
    for (int i = 5000; i < 5100; ++i) {
        model.Append({kStart + i * 1000LL, Reading::Tenths(200), Reading::Tenths(500), false});
    }
    // With 5100 points appended, the oldest held point is index 4100, the missing reading itself,
    // so the run begins at 4101.
    QCOMPARE(RunsText(model.View(300).Of(Channel::Humidity)), QStringLiteral("4101-5099"));
    for (int i = 5100; i < 5102; ++i) {
        model.Append({kStart + i * 1000LL, Reading::Tenths(200), Reading::Tenths(500), false});
    }
    // Two more points push index 4100 out, so the oldest held is 4102.
    QCOMPARE(RunsText(model.View(300).Of(Channel::Humidity)), QStringLiteral("4102-5101"));
}

void TstTrendModel::clockSetBackNeverRunsTheLineBackwards() {
    TrendModel model;
    // The third time stamp is an hour before the first.
    const std::int64_t times[] = {kStart, kStart + 2000, kStart - 3'600'000, kStart + 4000};
    for (const std::int64_t ms : times) {
        model.Append({ms, Reading::Tenths(1), Reading::Tenths(2), false});
    }
    // The earlier time stamp was stored as the last held time (kStart + 2000); the next point is
    // unaffected.
    QCOMPARE(model.At(2).ms, kStart + 2000);
    QCOMPARE(model.At(3).ms, kStart + 4000);
    const TrendView view = model.View(100);
    const auto& run = view.Of(Channel::Temperature).runs.at(0);
    QVERIFY(std::is_sorted(run.begin(), run.end(),
                           [](const PlotPoint& a, const PlotPoint& b) { return a.ms < b.ms; }));
}

void TstTrendModel::clearForgetsEverything() {
    // Thirty appends into a capacity of 10 drop 20 points, so Clear must also reset Dropped.
    TrendModel model(10, 8);
    for (int i = 0; i < 30; ++i) {
        model.Append({kStart + i * 1000LL, Reading::Tenths(1), Reading::Missing(), false});
    }
    model.Clear();
    QVERIFY(model.Empty());
    QCOMPARE(model.Dropped(), std::uint64_t{0});
    QVERIFY(model.View(100).empty);
    // After Clear, a time earlier than anything held before is taken as it is; humidity 8 tenths
    // is drawn as 0.8.
    model.Append({kStart - 5000, Reading::Tenths(7), Reading::Tenths(8), true});
    const TrendView view = model.View(100);
    QCOMPARE(view.firstMs, kStart - 5000);
    QCOMPARE(view.lastMs, kStart - 5000);
    QCOMPARE(view.Of(Channel::Humidity).PointCount(), std::size_t{1});
    QCOMPARE(view.Of(Channel::Humidity).runs[0][0], (PlotPoint{kStart - 5000, 0.8}));
}

void TstTrendModel::isoTime_data() {
    // Expected texts from Python's datetime.isoformat(timespec="milliseconds").
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("expected");
    QTest::newRow("epoch, UTC") << qint64{0} << 0 << "1970-01-01T00:00:00.000+00:00";
    QTest::newRow("CET") << qint64{kStart} << 3600 << "2025-12-13T15:05:09.250+01:00";
    QTest::newRow("-04:30") << qint64{kStart} << -16200 << "2025-12-13T09:35:09.250-04:30";
}

void TstTrendModel::isoTime() {
    QFETCH(qint64, ms);
    QFETCH(int, offset);
    QFETCH(QString, expected);
    QCOMPARE(tvm::trend::IsoTime(ms, offset), expected);
}

void TstTrendModel::localOffsetFollowsTheZone() {
    // TZ is restored before the comparisons, because a failing QCOMPARE returns from the function
    // and would leave the zone changed for later tests.
    const QByteArray saved = qgetenv("TZ");
    // A POSIX TZ rule: one hour east of UTC, with summer time from the last Sunday of March to the
    // last Sunday of October at 03:00.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // tzset makes the C library reread TZ.
    tzset();
    const int winter = tvm::trend::LocalUtcOffset(kStart);                       // December
    // 180 days earlier falls in summer time.
    const int summer = tvm::trend::LocalUtcOffset(kStart - 180LL * 86'400'000);  // June
    if (saved.isNull()) {
        qunsetenv("TZ");
    } else {
        qputenv("TZ", saved);
    }
    tzset();
    QCOMPARE(winter, 3600);
    QCOMPARE(summer, 7200);
}

void TstTrendModel::tenthsText_data() {
    QTest::addColumn<int>("tenths");
    QTest::addColumn<QString>("expected");
    // Exactly one decimal is always written, the sign is kept when the integer part is 0, and the
    // int16 limits format as well.
    QTest::newRow("23.5") << 235 << "23.5";
    QTest::newRow("25.0") << 250 << "25.0";
    QTest::newRow("-0.5") << -5 << "-0.5";
    QTest::newRow("0.0") << 0 << "0.0";
    QTest::newRow("-204.7") << -2047 << "-204.7";
    QTest::newRow("highest") << 32767 << "3276.7";
    QTest::newRow("lowest") << -32768 << "-3276.8";
}

void TstTrendModel::tenthsText() {
    QFETCH(int, tenths);
    QFETCH(QString, expected);
    QCOMPARE(tvm::trend::TenthsText(static_cast<std::int16_t>(tenths)), expected);
}

void TstTrendModel::csvHasOneRowPerPoint() {
    TrendModel model;
    // The station of each point is kept (255 included); -1 is written as an empty field.
    model.Append({kStart, Reading::Tenths(235), Reading::Tenths(562), true, 1});
    // A sensor error writes an empty temperature field, while the humidity is still written.
    model.Append({kStart + 2000, Reading::FromRegister(0xF800), Reading::Tenths(-5), false, 255});
    model.Append({kStart + 4000, Reading::Missing(), Reading::Missing(), false, 0});
    model.Append({kStart + 6000, Reading::Tenths(0), Reading::Refused(2), false});
    QCOMPARE(model.At(1).station, std::int16_t{255});
    QVERIFY(model.At(0).startsRun && !model.At(1).startsRun);
    // A fixed offset of 3600 makes the times independent of the machine's zone.
    const QString csv = tvm::trend::TrendCsv(model, [](std::int64_t) { return 3600; });
    // The columns and statuses of tvm84h watch -f csv.
    const QStringList expected = {
        "time,station,temperature_C,humidity_RH,status",
        "2025-12-13T15:05:09.250+01:00,1,23.5,56.2,ok",
        "2025-12-13T15:05:11.250+01:00,255,,-0.5,sensor-error",
        "2025-12-13T15:05:13.250+01:00,0,,,no-reply",
        "2025-12-13T15:05:15.250+01:00,,0.0,,exception 2",
        "",
    };
    // Each row ends in '\n' alone, so splitting leaves one empty string after the last row.
    QCOMPARE(csv.split(QLatin1Char('\n')), expected);
}

QTEST_GUILESS_MAIN(TstTrendModel)
#include "tst_trend_model.moc"
