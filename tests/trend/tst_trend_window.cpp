// The trend window offscreen on a scripted reader and virtual time: its controls, what the
// chart draws, its value axes on round ticks, stopping by itself, and its files (CSV and PNG
// with its caption) with their failures.
#include "file_size_limit.h"
#include "nice_scale.h"
#include "trend_csv.h"
#include "trend_fakes.h"
#include "trend_window.h"

#include <QComboBox>
#include <QFile>
#include <QFontMetrics>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>
#include <tuple>

using tvm::VirtualClock;
using tvm::test::FakeReader;
using tvm::test::FileSizeLimit;
using tvm::test::kWallStart;
using tvm::trend::Channel;
using tvm::trend::NiceScale;
using tvm::trend::Reading;
using tvm::trend::TrendState;
using tvm::trend::TrendView;
using tvm::trend::TrendWindow;
using namespace Qt::StringLiterals;

namespace {

// Builds a trend window on a scripted reader, a virtual clock and hooks that record instead of
// opening dialogs, so each test gets a fresh one and drives it by its buttons. The members are
// declared clock, reader, then window, so the window is built after and destroyed before the two
// objects it is handed.
class Rig {
public:
    Rig() {
        tvm::trend::TrendWindowHooks hooks;
        // Each file dialog call logs "caption|suggested" in asked and returns chosen, so an empty
        // chosen behaves like a cancelled dialog.
        hooks.chooseFile = [this](QWidget*, const QString& caption, const QString& suggested,
                                  const QString&) {
            asked << caption + QLatin1Char('|') + suggested;
            return chosen;
        };
        hooks.showError = [this](QWidget*, const QString& text) { errors << text; };
        // Wall time comes from the virtual clock, so sample times are kWallStart plus the
        // advances; the fixed 3600 s offset puts every local time in UTC+1, which the expected CSV
        // times and captions rely on.
        hooks.wallMs = tvm::test::WallOf(clock);
        hooks.utcOffset = [](std::int64_t) { return 3600; };
        window = std::make_unique<TrendWindow>(reader, clock, hooks);
    }
    QPushButton* Button(const char* name) const {
        return window->findChild<QPushButton*>(QLatin1String(name));
    }
    // Records count samples, 1 s apart, from the patterns' letters: o valid, E sensor error.
    void Record(const QString& temperature, const QString& humidity) {
        // At 1 s each Advance(1000) below is one tick. One sample comes from the Start click and
        // one from each advance, so the model gains as many points as the pattern has letters, as
        // chartFedSampleBySampleEqualsItsRebuild checks.
        window->findChild<QComboBox*>(QStringLiteral("interval"))->setCurrentIndex(0);  // 1 s
        int i = 0;
        // Temperature and humidity of one sample both read letter k; only the humidity read moves
        // i on, which fits the temperature-then-humidity order startAndPause settles in. A valid
        // letter gives 200 + 10 × (k mod 3) tenths, so 20.0, 21.0, 22.0, 20.0 and so on; any other
        // letter gives the raw register 0xF800, which the window records as a sensor error.
        reader.answer = [&](Channel c) {
            const int k = c == Channel::Humidity ? i++ : i;
            const QChar letter = (c == Channel::Temperature ? temperature : humidity)[k];
            return letter == QLatin1Char('o')
                       ? Reading::Tenths(static_cast<std::int16_t>(200 + 10 * (k % 3)))
                       : Reading::FromRegister(0xF800);
        };
        Button("startPause")->click();
        for (int n = 1; n < temperature.size(); ++n) {
            clock.Advance(1000);
        }
        Button("startPause")->click();
        // The answer lambda holds the local i and both patterns by reference, so it is cleared
        // before Record returns and those go out of scope.
        reader.answer = nullptr;
    }

    VirtualClock clock;
    FakeReader reader;
    std::unique_ptr<TrendWindow> window;
    // Empty to cancel the dialog; asked and errors collect every dialog and every error message,
    // so tests can count them.
    QString chosen;
    QStringList asked;
    QStringList errors;
};

// Splitting on '\n' leaves an empty last entry after the final newline, which the CSV checks count
// as one line.
QStringList Lines(const QByteArray& bytes) {
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'));
}

}  // namespace

// Each slot builds its own Rig, so no window state carries from one case to the next.
class TstTrendWindow : public QObject {
    Q_OBJECT
private slots:
    void opensWithItsControls();
    void startAndPause();
    void chartDrawsTheDecimatedHistoryWithGaps();
    void stopsBySelfAndSaysWhy();
    void clearEmptiesTheChart();
    void closingPausesAndKeepsThePoints();
    void exportCsvWritesEveryPoint();
    void saveImageWritesAPng();
    void failedSavesSayWhyAndLoseNothing_data();
    void failedSavesSayWhyAndLoseNothing();
    void aDayAtOneSecondDrawsAPlotWidthOfPoints();
    void chartFedSampleBySampleEqualsItsRebuild_data();
    void chartFedSampleBySampleEqualsItsRebuild();
    void timeAxisSpans_data();
    void timeAxisSpans();
    void niceScales_data();
    void niceScales();
    void valueAxesStandOnRoundTicks();
    void savedImageCaption_data();
    void savedImageCaption();
    void savedImageCarriesItsCaption();
};

void TstTrendWindow::opensWithItsControls() {
    Rig rig;
    TrendWindow& w = *rig.window;
    QVERIFY(w.isWindow());
    QVERIFY(w.minimumSize().width() < w.maximumSize().width());  // resizable
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Start"));
    QCOMPARE(rig.Button("clear")->text(), QStringLiteral("Clear"));
    QCOMPARE(rig.Button("exportCsv")->text(), QStringLiteral("Export CSV…"));
    QCOMPARE(rig.Button("saveImage")->text(), QStringLiteral("Save image…"));
    auto* interval = w.findChild<QComboBox*>(QStringLiteral("interval"));
    QStringList items;
    for (int i = 0; i < interval->count(); ++i) {
        items << interval->itemText(i);
    }
    QCOMPARE(items, (QStringList{"1 s", "2 s", "5 s", "10 s", "30 s", "60 s"}));
    QCOMPARE(interval->currentText(), QStringLiteral("2 s"));
    QCOMPARE(w.StatusText(), QStringLiteral("Press Start to record temperature and humidity."));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Nothing has been recorded yet, so the shown chart has no runs.
    QVERIFY(w.DrawnRuns(Channel::Temperature).isEmpty());
}

void TstTrendWindow::startAndPause() {
    Rig rig;
    rig.window->findChild<QComboBox*>(QStringLiteral("interval"))->setCurrentIndex(2);  // 5 s
    QCOMPARE(rig.window->Controller().Interval(), 5);
    rig.Button("startPause")->click();
    QCOMPARE(rig.window->Controller().State(), TrendState::Running);
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Pause"));
    // A point needs both readings: the first Settle answers the temperature read, the second the
    // humidity read, and only then does the status count 1 point with both values.
    rig.reader.Settle(Reading::Tenths(235));
    rig.reader.Settle(Reading::Tenths(562));
    QCOMPARE(rig.window->StatusText(),
             QStringLiteral("Recording every 5 s: 1 point; last 23.5 °C, 56.2 %RH."));
    // Pausing reports the Stopped state, keeps the point, and switches the status from Recording
    // to Paused.
    rig.Button("startPause")->click();
    QCOMPARE(rig.window->Controller().State(), TrendState::Stopped);
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Start"));
    QCOMPARE(rig.window->StatusText(), QStringLiteral("Paused: 1 point."));
}

void TstTrendWindow::chartDrawsTheDecimatedHistoryWithGaps() {
    Rig rig;
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    // Temperature is 3 valid, 2 errors, 5 valid; humidity is 8 valid, 1 error, 1 valid, so each
    // channel breaks into two runs with the sizes checked below.
    rig.Record(QStringLiteral("oooEEooooo"), QStringLiteral("ooooooooEo"));
    // The drawn lines must equal the model's own view, taken with 1000 as its argument and turned
    // into (ms, value) points the way the chart plots them.
    TrendView view = rig.window->Model().View(1000);
    const auto asDrawn = [](const tvm::trend::ChannelView& cv) {
        QList<QList<QPointF>> runs;
        for (const auto& run : cv.runs) {
            QList<QPointF> points;
            for (const auto& p : run) {
                points << QPointF(static_cast<double>(p.ms), p.value);
            }
            runs << points;
        }
        return runs;
    };
    const QList<QList<QPointF>> temperature = rig.window->DrawnRuns(Channel::Temperature);
    QCOMPARE(temperature, asDrawn(view.Of(Channel::Temperature)));
    QCOMPARE(temperature.size(), 2);
    QCOMPARE(temperature[0].size(), 3);
    QCOMPARE(temperature[1].size(), 5);
    const QList<QList<QPointF>> humidity = rig.window->DrawnRuns(Channel::Humidity);
    QCOMPARE(humidity.size(), 2);
    QCOMPARE(humidity[1].size(), 1);  // the last reading alone, after the Err

    const tvm::trend::AxisRanges axes = rig.window->Axes();
    QCOMPARE(axes.fromMs, kWallStart);
    QCOMPARE(axes.toMs, kWallStart + 10000);  // 9 s of points: the axis spans 10 s at least
    // The valid temperatures are 20.0, 21.0 and 22.0, so the axis must reach past both ends.
    QVERIFY(axes.temperatureMin < 20.0 && axes.temperatureMax > 22.0);
    QVERIFY(axes.temperatureMax - axes.temperatureMin < 5.0);  // follows the data, not 0..40

    // Fewer lines later: the spare series draw nothing.
    rig.Button("clear")->click();
    // Three valid samples make one run per channel, so the series that drew the second run before
    // Clear must now contribute nothing.
    rig.Record(QStringLiteral("ooo"), QStringLiteral("ooo"));
    QCOMPARE(rig.window->DrawnRuns(Channel::Temperature).size(), 1);
    QCOMPARE(rig.window->DrawnRuns(Channel::Humidity).size(), 1);
}

// Losing the reader mid-sample stops the trend by itself; the sample that had its temperature but
// no humidity is not kept, hence "0 points held".
void TstTrendWindow::stopsBySelfAndSaysWhy() {
    Rig rig;
    rig.Button("startPause")->click();
    rig.reader.Settle(Reading::Tenths(1));
    rig.reader.Lose(QStringLiteral("the serial port COM1 was lost"));
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Start"));
    QCOMPARE(rig.window->StatusText(),
             QStringLiteral("Stopped: the serial port COM1 was lost. 0 points held."));

    // With the reader giving a reason it cannot read, Start stops at once, the status carries that
    // reason, and the button is back at Start right after the click.
    rig.reader.unavailable = QStringLiteral(
        "the serial port is not open; open it in the main "
        "window first");
    rig.Button("startPause")->click();
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Start"));
    QVERIFY(rig.window->StatusText().startsWith(
        QStringLiteral("Stopped: the serial port is not open; open it in the main window")));
}

// Clear drops the points as well as every line drawn from them.
void TstTrendWindow::clearEmptiesTheChart() {
    Rig rig;
    rig.window->show();
    rig.Record(QStringLiteral("oooo"), QStringLiteral("oooo"));
    QCOMPARE(rig.window->Model().Size(), std::size_t{4});
    rig.Button("clear")->click();
    QVERIFY(rig.window->Model().Empty());
    QVERIFY(rig.window->DrawnRuns(Channel::Temperature).isEmpty());
    QVERIFY(rig.window->DrawnRuns(Channel::Humidity).isEmpty());
}

void TstTrendWindow::closingPausesAndKeepsThePoints() {
    Rig rig;
    rig.window->show();
    rig.Button("startPause")->click();
    rig.reader.Settle(Reading::Tenths(1));
    rig.reader.Settle(Reading::Tenths(2));
    rig.window->close();
    QCOMPARE(rig.window->Controller().State(), TrendState::Stopped);
    // Ten virtual seconds would be five ticks at the default 2 s, yet the reader still has only
    // the two reads of the first sample: no tick after the close reached it.
    rig.clock.Advance(10000);
    QCOMPARE(rig.reader.reads.size(), 2);
    rig.window->show();
    // Showing the window again does not restart recording, and the point and its run are still
    // there.
    QCOMPARE(rig.window->Model().Size(), std::size_t{1});
    QCOMPARE(rig.window->DrawnRuns(Channel::Temperature).size(), 1);
}

void TstTrendWindow::exportCsvWritesEveryPoint() {
    Rig rig;
    // Values by sample are 20.0, 21.0, 22.0, 20.0, 21.0; temperature fails at the third sample and
    // humidity at the fourth.
    rig.Record(QStringLiteral("ooEoo"), QStringLiteral("oooEo"));
    QTemporaryDir dir;
    rig.chosen = dir.filePath(QStringLiteral("out.csv"));
    rig.Button("exportCsv")->click();
    QCOMPARE(rig.asked.size(), 1);
    QVERIFY(rig.asked[0].startsWith(QStringLiteral("Export CSV|")));
    // The suggested name carries the local time of the last point, 4 s after the first.
    QVERIFY(rig.asked[0].endsWith(QStringLiteral("tvm84h-trend-") +
                                  QDateTime::fromMSecsSinceEpoch(kWallStart + 4000)
                                      .toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
                                  QStringLiteral(".csv")));
    QFile file(rig.chosen);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = Lines(file.readAll());
    // The header, five rows and the empty entry after the trailing newline.
    QCOMPARE(lines.size(), 1 + 5 + 1);
    QCOMPARE(lines[0], QStringLiteral("time,station,temperature_C,humidity_RH,status"));
    // Times are ISO with milliseconds and the hook's +01:00 offset; the station column is empty
    // for this reader.
    QCOMPARE(lines[1], QStringLiteral("2025-12-13T15:05:09.250+01:00,,20.0,20.0,ok"));
    QCOMPARE(lines[2], QStringLiteral("2025-12-13T15:05:10.250+01:00,,21.0,21.0,ok"));
    // A failing channel leaves its cell empty rather than writing a number, and a row with either
    // channel failing is marked sensor-error.
    QCOMPARE(lines[3], QStringLiteral("2025-12-13T15:05:11.250+01:00,,,22.0,sensor-error"));
    QCOMPARE(lines[4], QStringLiteral("2025-12-13T15:05:12.250+01:00,,20.0,,sensor-error"));
    QCOMPARE(lines[5], QStringLiteral("2025-12-13T15:05:13.250+01:00,,21.0,21.0,ok"));
    QCOMPARE(lines[6], QString());
    QVERIFY(rig.errors.isEmpty());
    QVERIFY(rig.window->StatusText().endsWith(
        QStringLiteral("Exported 5 points to %1.").arg(QDir::toNativeSeparators(rig.chosen))));

    // Cancelling the dialog writes nothing.
    rig.chosen.clear();
    // With an empty path from the hook the dialog is still counted, but nothing is written and no
    // error is shown.
    rig.Button("exportCsv")->click();
    QCOMPARE(rig.asked.size(), 2);
    QVERIFY(rig.errors.isEmpty());
}

void TstTrendWindow::saveImageWritesAPng() {
    Rig rig;
    rig.window->resize(800, 500);
    rig.window->show();
    rig.Record(QStringLiteral("oooo"), QStringLiteral("oooo"));
    QTemporaryDir dir;
    rig.chosen = dir.filePath(QStringLiteral("chart.png"));
    rig.Button("saveImage")->click();
    QVERIFY(rig.errors.isEmpty());
    QImageReader reader(rig.chosen);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    QVERIFY(!image.isNull());
    QVERIFY(image.width() >= 360 && image.height() >= 220);
    // Not a blank picture: the lines and the axes are drawn in more than one colour.
    QSet<QRgb> colours;
    // Every seventh pixel in each direction is sampled; more than four distinct colours means
    // lines and axes were painted on the background.
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            colours.insert(image.pixel(x, y));
        }
    }
    QVERIFY(colours.size() > 4);
}

// Each row names the button, the path under the temporary folder that the hook returns, the
// expected start of the error message, and an optional file size limit.
void TstTrendWindow::failedSavesSayWhyAndLoseNothing_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("sizeLimit");  // bytes; 0 for none
    const QString csv = QStringLiteral("Could not export the trend to ");
    const QString png = QStringLiteral("Could not save the chart to ");
    // The parent folder of this path does not exist.
    QTest::newRow("CSV into a missing folder") << "exportCsv"
                                               << "missing/out.csv" << csv << 0;
    // The path is the folder the test creates.
    QTest::newRow("CSV onto a folder") << "exportCsv"
                                       << "folder" << csv << 0;
    // The path is the existing four-byte file; the header and three rows exceed 64 bytes, so the
    // write fails part way.
    QTest::newRow("CSV past the file size limit") << "exportCsv"
                                                  << "file" << csv << 64;
    // A path that runs through a regular file cannot be created.
    QTest::newRow("PNG under a file") << "saveImage"
                                      << "file/chart.png" << png << 0;
    // Saving over the existing file with 1024 bytes allowed.
    QTest::newRow("PNG past the file size limit") << "saveImage"
                                                  << "file" << png << 1024;
}

// Whatever the failure, one error is shown naming the path and a reason after ": ", the three
// points stay in the model, and the folder holds what it held before.
void TstTrendWindow::failedSavesSayWhyAndLoseNothing() {
    QFETCH(QString, button);
    QFETCH(QString, where);
    QFETCH(QString, what);
    QFETCH(int, sizeLimit);
    Rig rig;
    rig.Record(QStringLiteral("ooo"), QStringLiteral("ooo"));
    QTemporaryDir dir;
    // A folder and a file holding "keep" are set up first so the test can show that neither is
    // changed or replaced.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QFile plain(dir.filePath(QStringLiteral("file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("keep");
    plain.close();
    rig.chosen = dir.filePath(where);
    {
        // The limit is held only inside this block, around the click, and is released before the
        // checks that follow.
        std::unique_ptr<FileSizeLimit> limit;
        if (sizeLimit > 0) {
            limit = std::make_unique<FileSizeLimit>(static_cast<rlim_t>(sizeLimit));
            QVERIFY(limit->ok());
        }
        rig.Button(qPrintable(button))->click();
    }
    QCOMPARE(rig.errors.size(), 1);
    QVERIFY2(rig.errors[0].startsWith(what + QDir::toNativeSeparators(rig.chosen) + ": "),
             qPrintable(rig.errors[0]));
    QVERIFY(rig.errors[0].size() > what.size() + rig.chosen.size() + 4);  // with a reason
    QCOMPARE(rig.window->Model().Size(), std::size_t{3});
    QVERIFY(plain.open(QIODevice::ReadOnly));
    // The original file keeps its four bytes even when it was the target of the failed export.
    QCOMPARE(plain.readAll(), QByteArray("keep"));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
    // Listing files, hidden ones included, finds only the original file: a failed save leaves no
    // partial or temporary file behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"file"});
}

// 86 400 points per series: the chart holds at most four points per column of its plot.
void TstTrendWindow::aDayAtOneSecondDrawsAPlotWidthOfPoints() {
    // A 1000 px wide window caps the plot below 1000 columns, so at most 4000 of 86 400 points per
    // channel may be drawn, while more than 100 must remain to show the line.
    Rig rig;
    rig.window->resize(1000, 500);
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    // Points go straight into the model, without reader or clock; the values cycle so neither
    // series is flat.
    for (int i = 0; i < 86'400; ++i) {
        rig.window->Model().Append({kWallStart + i * 1000LL,
                                    Reading::Tenths(static_cast<std::int16_t>(i % 500)),
                                    Reading::Tenths(static_cast<std::int16_t>(i % 777)), i == 0});
    }
    // One Redraw after all the appends builds the chart from the full model.
    rig.window->Redraw();
    for (const Channel c : {Channel::Temperature, Channel::Humidity}) {
        qsizetype drawn = 0;
        for (const auto& run : rig.window->DrawnRuns(c)) {
            drawn += run.size();
        }
        QVERIFY2(drawn > 100 && drawn <= 4 * 1000, qPrintable(QString::number(drawn)));
    }
    const tvm::trend::AxisRanges axes = rig.window->Axes();
    QCOMPARE(axes.fromMs, kWallStart);
    // The axis runs past the newest point by less than a step of the span.
    QCOMPARE(axes.toMs, kWallStart + tvm::trend::TimeAxisSpanMs(86'399'000));
    // Spans grow in steps of 2^(1/6), about 1.12, rounded to the whole second, so the span covers
    // the last point yet stays under 1.13 times the history.
    QVERIFY(axes.toMs >= kWallStart + 86'399'000);
    QVERIFY(axes.toMs - kWallStart < 86'399'000 * 1.13);
}

void TstTrendWindow::chartFedSampleBySampleEqualsItsRebuild_data() {
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<QString>("humidity");
    // A 300-letter run of valid readings, used to put long unbroken lines around the gaps.
    const QString line(300, QLatin1Char('o'));
    QTest::newRow("one line") << line << line;
    // Temperature's "EoE" leaves a single valid reading between two errors, while humidity breaks
    // only once.
    QTest::newRow("gaps and a lone reading")
        << QStringLiteral("Eoooo") + line + QStringLiteral("EoEooEEoo") + line
        << QStringLiteral("ooooo") + line + QStringLiteral("oooooEooo") + line;
    // Past a plot width of readings the decimation moves with every sample.
    QTest::newRow("past the decimation")
        << QString(3000, QLatin1Char('o')) << QStringLiteral("oE").repeated(1500);
    // A line of many pieces broken late: the pieces after the break belong to a new line.
    QTest::newRow("a long line broken late")
        << QString(1500, QLatin1Char('o')) + QStringLiteral("E") + QString(400, QLatin1Char('o'))
        << QString(1901, QLatin1Char('o'));
}

// The shown window takes each sample as it comes (only the pieces of line that the sample
// changed are re-drawn; every piece when the axes or the decimation's slices move); a window
// given the same history at once draws the same points.
void TstTrendWindow::chartFedSampleBySampleEqualsItsRebuild() {
    QFETCH(QString, temperature);
    QFETCH(QString, humidity);
    // live records sample by sample through a shown 400 × 300 window.
    Rig live;
    live.window->resize(400, 300);
    live.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(live.window.get()));
    live.Record(temperature, humidity);
    QCOMPARE(live.window->Model().Size(), static_cast<std::size_t>(temperature.size()));

    // rebuilt gets the same points appended in one go, then a single Redraw.
    Rig rebuilt;
    rebuilt.window->resize(400, 300);
    rebuilt.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rebuilt.window.get()));
    for (std::size_t i = 0; i < live.window->Model().Size(); ++i) {
        rebuilt.window->Model().Append(live.window->Model().At(i));
    }
    rebuilt.window->Redraw();
    // Both charts laid out with the same axes: the same plot width, the same decimation.
    QCoreApplication::processEvents();
    // Both are redrawn after the events so each draws from its settled layout, not an earlier plot
    // size.
    rebuilt.window->Redraw();
    live.window->Redraw();
    // Equal axis ends show both used the same span before their runs are compared point for point.
    QCOMPARE(rebuilt.window->Axes().toMs, live.window->Axes().toMs);
    for (const Channel c : {Channel::Temperature, Channel::Humidity}) {
        const QList<QList<QPointF>> runs = live.window->DrawnRuns(c);
        QVERIFY(!runs.isEmpty());
        QCOMPARE(runs, rebuilt.window->DrawnRuns(c));
    }
}

// The time axis grows in steps of 2^(1/6) from 10 s, to the whole second, so that it stays put
// for a while as the history grows.
void TstTrendWindow::timeAxisSpans_data() {
    // Each row gives the time from first to last point and the span TimeAxisSpanMs must return.
    QTest::addColumn<qint64>("historyMs");
    QTest::addColumn<qint64>("spanMs");
    // A single point has no history and still gets the 10 s floor.
    QTest::newRow("one point") << qint64{0} << qint64{10'000};
    QTest::newRow("under 10 s") << qint64{9'000} << qint64{10'000};
    QTest::newRow("10 s") << qint64{10'000} << qint64{10'000};
    QTest::newRow("just past 10 s") << qint64{10'001} << qint64{12'000};  // 11.2 s up
    QTest::newRow("20 s") << qint64{20'000} << qint64{20'000};            // six steps
    QTest::newRow("just past 20 s") << qint64{20'001} << qint64{23'000};  // 22.4 s up
    QTest::newRow("an hour") << qint64{3'600'000} << qint64{3'621'000};   // 10 s x 2^(51/6)
}

void TstTrendWindow::timeAxisSpans() {
    QFETCH(qint64, historyMs);
    QFETCH(qint64, spanMs);
    QCOMPARE(tvm::trend::TimeAxisSpanMs(historyMs), spanMs);
}

// NiceScale has to be a registered metatype to serve as a QTest data column and be read back by
// QFETCH.
Q_DECLARE_METATYPE(NiceScale)

void TstTrendWindow::niceScales_data() {
    // Each row gives the data's low and high ends, the most ticks wanted, and the expected scale
    // as {min, max, step, ticks, decimals}.
    QTest::addColumn<double>("lo");
    QTest::addColumn<double>("hi");
    QTest::addColumn<int>("maxTicks");
    QTest::addColumn<NiceScale>("expected");
    // Step 0.1 fits 22.8 to 23.3 in 6 ticks, within the 7 allowed, with one decimal.
    QTest::newRow("tenths around 23") << 22.8 << 23.3 << 7 << NiceScale{22.8, 23.3, 0.1, 6, 1};
    // At step 0.2 the range 19.8 to 22.2 would need 13 ticks; step 0.5 rounds out to 19.5 and
    // 22.5, seven ticks, the axis valueAxesStandOnRoundTicks expects.
    QTest::newRow("the window's margins") << 19.8 << 22.2 << 7 << NiceScale{19.5, 22.5, 0.5, 7, 1};
    QTest::newRow("hundredths") << 23.41 << 23.47 << 7 << NiceScale{23.41, 23.47, 0.01, 7, 2};
    QTest::newRow("empty temperature axis") << 0.0 << 40.0 << 7 << NiceScale{0, 40, 10, 5, 0};
    QTest::newRow("empty humidity axis") << 0.0 << 100.0 << 7 << NiceScale{0, 100, 20, 6, 0};
    QTest::newRow("humidity nearly full") << 2.1 << 97.5 << 7 << NiceScale{0, 100, 20, 6, 0};
    // Step 1 would need 11 ticks; step 2 rounds outwards to -14 and -2, seven ticks.
    QTest::newRow("below zero") << -12.3 << -3.4 << 7 << NiceScale{-14, -2, 2, 7, 0};
    QTest::newRow("across zero") << -0.3 << 0.4 << 7 << NiceScale{-0.4, 0.4, 0.2, 5, 1};
    QTest::newRow("thousands") << 1234.0 << 5678.0 << 7 << NiceScale{1000, 6000, 1000, 6, 0};
    // Ends given high first yield the same scale as in order.
    QTest::newRow("swapped ends") << 40.0 << 0.0 << 7 << NiceScale{0, 40, 10, 5, 0};
    // A zero-width range is widened around the value: 23 becomes 18 to 28 in steps of 2.
    QTest::newRow("a single value") << 23.0 << 23.0 << 7 << NiceScale{18, 28, 2, 6, 0};
    QTest::newRow("a single zero") << 0.0 << 0.0 << 7 << NiceScale{-0.6, 0.6, 0.2, 7, 1};
    // Asking for one tick still yields three: 0, 0.5 and 1.
    QTest::newRow("fewer than 3 ticks asked") << 0.0 << 1.0 << 1 << NiceScale{0, 1, 0.5, 3, 1};
}

void TstTrendWindow::niceScales() {
    QFETCH(double, lo);
    QFETCH(double, hi);
    QFETCH(int, maxTicks);
    QFETCH(NiceScale, expected);
    const NiceScale scale = tvm::trend::NiceScaleFor(lo, hi, maxTicks);
    // Values are compared within 1e-9, since steps such as 0.1 and 0.01 are not exact in binary.
    const auto same = [](double a, double b) { return std::abs(a - b) < 1e-9; };
    QVERIFY2(same(scale.min, expected.min), qPrintable(QString::number(scale.min, 'g', 17)));
    QVERIFY2(same(scale.max, expected.max), qPrintable(QString::number(scale.max, 'g', 17)));
    QVERIFY2(same(scale.step, expected.step), qPrintable(QString::number(scale.step, 'g', 17)));
    QCOMPARE(scale.ticks, expected.ticks);
    QCOMPARE(scale.decimals, expected.decimals);
    // The ticks are the step apart and every value lies on the axis.
    QVERIFY(same(scale.min + (scale.ticks - 1) * scale.step, scale.max));
    // Taking min and max of lo and hi lets the swapped-ends row pass the same containment check.
    QVERIFY(scale.min <= std::min(lo, hi) + 1e-9 && scale.max >= std::max(lo, hi) - 1e-9);
}

// Both value axes of the window run from a tick to a tick, 1, 2 or 5 x 10^k apart, around
// the readings with their margin; while empty, 0 to 40 °C and 0 to 100 %RH.
void TstTrendWindow::valueAxesStandOnRoundTicks() {
    // Before any point the axes show their defaults; after four points both channels hold the same
    // values, because Record's readings do not depend on the channel.
    Rig rig;
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    tvm::trend::AxisRanges axes = rig.window->Axes();
    QCOMPARE(axes.temperatureMin, 0.0);
    QCOMPARE(axes.temperatureMax, 40.0);
    QCOMPARE(axes.temperatureTicks, 5);
    QCOMPARE(axes.humidityMin, 0.0);
    QCOMPARE(axes.humidityMax, 100.0);
    QCOMPARE(axes.humidityTicks, 6);

    rig.Record(QStringLiteral("oooo"), QStringLiteral("oooo"));  // 20.0, 21.0, 22.0, 20.0
    axes = rig.window->Axes();
    // Temperature and humidity get identical checks through one loop over their (min, max, ticks).
    for (const auto& [min, max, ticks] :
         {std::tuple{axes.temperatureMin, axes.temperatureMax, axes.temperatureTicks},
          std::tuple{axes.humidityMin, axes.humidityMax, axes.humidityTicks}}) {
        QVERIFY(std::abs(min - 19.5) < 1e-9);  // 20.0 less the 0.2 margin, down to 0.5
        QVERIFY(std::abs(max - 22.5) < 1e-9);
        QCOMPARE(ticks, 7);
    }
}

void TstTrendWindow::savedImageCaption_data() {
    // Each row gives the first and last point times, the UTC offset at each, the source list and
    // the expected caption.
    QTest::addColumn<qint64>("firstMs");
    QTest::addColumn<qint64>("lastMs");
    QTest::addColumn<int>("firstOffset");  // seconds east of UTC at the first point
    QTest::addColumn<int>("lastOffset");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QString>("caption");
    const QStringList com3{u"COM3  station 1"_s};
    constexpr qint64 kMinute = 60'000;
    constexpr qint64 kStart = kWallStart;
    // kWallStart is 2025-12-13 14:05:09.250 UTC.
    QTest::newRow("within a minute") << kStart << kStart + 50'000 << 3600 << 3600 << com3
                                     << u"2025-12-13 15:05  COM3  station 1"_s;
    // 95 minutes on the end is written as a time only, since the local day is the same.
    QTest::newRow("within a day") << kStart << kStart + 95 * kMinute << 3600 << 3600 << com3
                                  << u"2025-12-13 15:05 – 16:40  COM3  station 1"_s;
    // Ten hours on crosses local midnight, so the end is written with its own date.
    QTest::newRow("past midnight") << kStart << kStart + 600 * kMinute << 3600 << 3600 << com3
                                   << u"2025-12-13 15:05 – 2025-12-14 01:05  COM3  station 1"_s;
    QTest::newRow("west of UTC") << kStart << kStart << -5 * 3600 << -5 * 3600 << com3
                                 << u"2025-12-13 09:05  COM3  station 1"_s;
    // Each end is converted with its own offset: the last point is one hour later in UTC but two
    // hours later on the local clock.
    QTest::newRow("the offset changes on the way")
        << kStart << kStart + 60 * kMinute << 3600 << 7200 << com3
        << u"2025-12-13 15:05 – 17:05  COM3  station 1"_s;
    // Sources are joined by a comma, each keeping its double spaces.
    QTest::newRow("two stations")
        << kStart << kStart + 2 * kMinute << 0 << 0
        << QStringList{u"COM3  station 1"_s, u"COM3  station 2"_s}
        << u"2025-12-13 14:05 – 14:07  COM3  station 1, COM3  station 2"_s;
    // With no sources the caption is the time alone.
    QTest::newRow("source not known")
        << kStart << kStart << 0 << 0 << QStringList{} << u"2025-12-13 14:05"_s;
}

void TstTrendWindow::savedImageCaption() {
    QFETCH(qint64, firstMs);
    QFETCH(qint64, lastMs);
    QFETCH(int, firstOffset);
    QFETCH(int, lastOffset);
    QFETCH(QStringList, sources);
    QFETCH(QString, caption);
    // Times before lastMs get firstOffset and lastMs gets lastOffset, so a row can model an offset
    // that changes between the two points.
    const auto offset = [&](std::int64_t ms) { return ms < lastMs ? firstOffset : lastOffset; };
    QCOMPARE(tvm::trend::SavedImageCaption(firstMs, lastMs, offset, sources), caption);
}

// The saved PNG is the chart with a line under it naming when and where the points were
// taken (also its "Description" text): the sources of the samples recorded, in order, and
// after a Clear the reader's own.
void TstTrendWindow::savedImageCarriesItsCaption() {
    // Station 1 gives samples at 0, 1 and 2 s; after two paused minutes station 2 gives samples at
    // 122 and 123 s, so the last point is two minutes after the first on the clock.
    Rig rig;
    rig.window->resize(800, 500);
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.reader.source = u"COM3  station 1"_s;
    rig.Record(QStringLiteral("ooo"), QStringLiteral("ooo"));
    rig.reader.source = u"COM3  station 2"_s;
    rig.clock.Advance(120'000);
    rig.Record(QStringLiteral("oo"), QStringLiteral("oo"));
    // A source set after recording does not enter the caption while samples are held.
    rig.reader.source = u"COM4  station 9"_s;
    const QString caption =
        u"2025-12-13 15:05 – 15:07  COM3  station 1, COM3  station 2"_s;  // the rig: UTC+1
    QCOMPARE(rig.window->ImageCaption(), caption);

    QTemporaryDir dir;
    rig.chosen = dir.filePath(QStringLiteral("chart.png"));
    rig.Button("saveImage")->click();
    QVERIFY(rig.errors.isEmpty());
    QImageReader reader(rig.chosen);
    // Qt's PNG reader gives a text with its runs of blanks simplified.
    QCOMPARE(reader.text(QStringLiteral("Description")), caption.simplified());
    // Both images go to RGB32 so the comparison does not depend on the format each came in.
    const QImage saved = reader.read().convertToFormat(QImage::Format_RGB32);
    const QImage chart = rig.window->ChartImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(saved.width(), chart.width());
    // The saved picture is the chart plus at least one font line of caption below it.
    QVERIFY(saved.height() >= chart.height() + QFontMetrics(rig.window->font()).height());
    // The top of the saved PNG must equal the window's chart pixel for pixel.
    QCOMPARE(saved.copy(0, 0, chart.width(), chart.height()), chart);
    // The caption's text: dark pixels in the line under the chart, left of its middle.
    int dark = 0;
    // Pixels darker than grey 96 in the left half of the band under the chart count as caption
    // text.
    for (int y = chart.height(); y < saved.height(); ++y) {
        for (int x = 0; x < saved.width() / 2; ++x) {
            dark += qGray(saved.pixel(x, y)) < 96 ? 1 : 0;
        }
    }
    QVERIFY2(dark > 50, qPrintable(QString::number(dark)));

    rig.Button("clear")->click();
    // Once cleared no samples remain, so the caption takes the reader's current source.
    QVERIFY(rig.window->ImageCaption().endsWith(u"  COM4  station 9"_s));
}

// QTEST_MAIN supplies main, which creates the application and runs the private slots in
// declaration order.
QTEST_MAIN(TstTrendWindow)
#include "tst_trend_window.moc"
