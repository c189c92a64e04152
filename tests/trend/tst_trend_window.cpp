// The trend window offscreen on a scripted reader and virtual time: its controls, what the
// chart draws, stopping by itself, and its files (CSV and PNG) with their failures.
#include "file_size_limit.h"
#include "trend_csv.h"
#include "trend_fakes.h"
#include "trend_window.h"

#include <QComboBox>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using tvm::VirtualClock;
using tvm::test::FakeReader;
using tvm::test::FileSizeLimit;
using tvm::test::kWallStart;
using tvm::trend::Channel;
using tvm::trend::Reading;
using tvm::trend::TrendState;
using tvm::trend::TrendView;
using tvm::trend::TrendWindow;

namespace {

class Rig {
public:
    Rig() {
        tvm::trend::TrendWindowHooks hooks;
        hooks.chooseFile = [this](QWidget*, const QString& caption, const QString& suggested,
                                  const QString&) {
            asked << caption + QLatin1Char('|') + suggested;
            return chosen;
        };
        hooks.showError = [this](QWidget*, const QString& text) { errors << text; };
        hooks.wallMs = tvm::test::WallOf(clock);
        hooks.utcOffset = [](std::int64_t) { return 3600; };
        window = std::make_unique<TrendWindow>(reader, clock, hooks);
    }
    QPushButton* Button(const char* name) const {
        return window->findChild<QPushButton*>(QLatin1String(name));
    }
    // Records count samples, 1 s apart, from the patterns' letters: o valid, E sensor error.
    void Record(const QString& temperature, const QString& humidity) {
        window->findChild<QComboBox*>(QStringLiteral("interval"))->setCurrentIndex(0);  // 1 s
        int i = 0;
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
        reader.answer = nullptr;
    }

    VirtualClock clock;
    FakeReader reader;
    std::unique_ptr<TrendWindow> window;
    QString chosen;
    QStringList asked;
    QStringList errors;
};

QStringList Lines(const QByteArray& bytes) {
    return QString::fromUtf8(bytes).split(QLatin1Char('\n'));
}

}  // namespace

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
    QVERIFY(w.DrawnRuns(Channel::Temperature).isEmpty());
}

void TstTrendWindow::startAndPause() {
    Rig rig;
    rig.window->findChild<QComboBox*>(QStringLiteral("interval"))->setCurrentIndex(2);  // 5 s
    QCOMPARE(rig.window->Controller().Interval(), 5);
    rig.Button("startPause")->click();
    QCOMPARE(rig.window->Controller().State(), TrendState::Running);
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Pause"));
    rig.reader.Settle(Reading::Tenths(235));
    rig.reader.Settle(Reading::Tenths(562));
    QCOMPARE(rig.window->StatusText(),
             QStringLiteral("Recording every 5 s: 1 point; last 23.5 °C, 56.2 %RH."));
    rig.Button("startPause")->click();
    QCOMPARE(rig.window->Controller().State(), TrendState::Stopped);
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Start"));
    QCOMPARE(rig.window->StatusText(), QStringLiteral("Paused: 1 point."));
}

void TstTrendWindow::chartDrawsTheDecimatedHistoryWithGaps() {
    Rig rig;
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    rig.Record(QStringLiteral("oooEEooooo"), QStringLiteral("ooooooooEo"));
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
    QVERIFY(axes.temperatureMin < 20.0 && axes.temperatureMax > 22.0);
    QVERIFY(axes.temperatureMax - axes.temperatureMin < 5.0);  // follows the data, not 0..40

    // Fewer lines later: the spare series draw nothing.
    rig.Button("clear")->click();
    rig.Record(QStringLiteral("ooo"), QStringLiteral("ooo"));
    QCOMPARE(rig.window->DrawnRuns(Channel::Temperature).size(), 1);
    QCOMPARE(rig.window->DrawnRuns(Channel::Humidity).size(), 1);
}

void TstTrendWindow::stopsBySelfAndSaysWhy() {
    Rig rig;
    rig.Button("startPause")->click();
    rig.reader.Settle(Reading::Tenths(1));
    rig.reader.Lose(QStringLiteral("the serial port COM1 was lost"));
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Start"));
    QCOMPARE(rig.window->StatusText(),
             QStringLiteral("Stopped: the serial port COM1 was lost. 0 points held."));

    rig.reader.unavailable = QStringLiteral(
        "the serial port is not open; open it in the main "
        "window first");
    rig.Button("startPause")->click();
    QCOMPARE(rig.Button("startPause")->text(), QStringLiteral("Start"));
    QVERIFY(rig.window->StatusText().startsWith(
        QStringLiteral("Stopped: the serial port is not open; open it in the main window")));
}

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
    rig.clock.Advance(10000);
    QCOMPARE(rig.reader.reads.size(), 2);
    rig.window->show();
    QCOMPARE(rig.window->Model().Size(), std::size_t{1});
    QCOMPARE(rig.window->DrawnRuns(Channel::Temperature).size(), 1);
}

void TstTrendWindow::exportCsvWritesEveryPoint() {
    Rig rig;
    rig.Record(QStringLiteral("ooEoo"), QStringLiteral("oooEo"));
    QTemporaryDir dir;
    rig.chosen = dir.filePath(QStringLiteral("out.csv"));
    rig.Button("exportCsv")->click();
    QCOMPARE(rig.asked.size(), 1);
    QVERIFY(rig.asked[0].startsWith(QStringLiteral("Export CSV|")));
    QVERIFY(rig.asked[0].endsWith(QStringLiteral("tvm84h-trend-") +
                                  QDateTime::fromMSecsSinceEpoch(kWallStart + 4000)
                                      .toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
                                  QStringLiteral(".csv")));
    QFile file(rig.chosen);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = Lines(file.readAll());
    QCOMPARE(lines.size(), 1 + 5 + 1);
    QCOMPARE(lines[0], QStringLiteral("time,temperature_C,humidity_RH,status"));
    QCOMPARE(lines[1], QStringLiteral("2025-12-13T15:05:09.250+01:00,20.0,20.0,ok"));
    QCOMPARE(lines[2], QStringLiteral("2025-12-13T15:05:10.250+01:00,21.0,21.0,ok"));
    QCOMPARE(lines[3],
             QStringLiteral("2025-12-13T15:05:11.250+01:00,,22.0,temperature sensor error"));
    QCOMPARE(lines[4], QStringLiteral("2025-12-13T15:05:12.250+01:00,20.0,,humidity sensor error"));
    QCOMPARE(lines[5], QStringLiteral("2025-12-13T15:05:13.250+01:00,21.0,21.0,ok"));
    QCOMPARE(lines[6], QString());
    QVERIFY(rig.errors.isEmpty());
    QVERIFY(rig.window->StatusText().endsWith(
        QStringLiteral("Exported 5 points to %1.").arg(QDir::toNativeSeparators(rig.chosen))));

    // Cancelling the dialog writes nothing.
    rig.chosen.clear();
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
    for (int y = 0; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 7) {
            colours.insert(image.pixel(x, y));
        }
    }
    QVERIFY(colours.size() > 4);
}

void TstTrendWindow::failedSavesSayWhyAndLoseNothing_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("sizeLimit");  // bytes; 0 for none
    const QString csv = QStringLiteral("Could not export the trend to ");
    const QString png = QStringLiteral("Could not save the chart to ");
    QTest::newRow("CSV into a missing folder") << "exportCsv"
                                               << "missing/out.csv" << csv << 0;
    QTest::newRow("CSV onto a folder") << "exportCsv"
                                       << "folder" << csv << 0;
    QTest::newRow("CSV past the file size limit") << "exportCsv"
                                                  << "file" << csv << 64;
    QTest::newRow("PNG under a file") << "saveImage"
                                      << "file/chart.png" << png << 0;
    QTest::newRow("PNG past the file size limit") << "saveImage"
                                                  << "file" << png << 1024;
}

void TstTrendWindow::failedSavesSayWhyAndLoseNothing() {
    QFETCH(QString, button);
    QFETCH(QString, where);
    QFETCH(QString, what);
    QFETCH(int, sizeLimit);
    Rig rig;
    rig.Record(QStringLiteral("ooo"), QStringLiteral("ooo"));
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QFile plain(dir.filePath(QStringLiteral("file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("keep");
    plain.close();
    rig.chosen = dir.filePath(where);
    {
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
    QCOMPARE(plain.readAll(), QByteArray("keep"));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("folder"))).isDir());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"file"});
}

// 86 400 points per series: the chart holds at most four points per column of its plot.
void TstTrendWindow::aDayAtOneSecondDrawsAPlotWidthOfPoints() {
    Rig rig;
    rig.window->resize(1000, 500);
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get()));
    for (int i = 0; i < 86'400; ++i) {
        rig.window->Model().Append({kWallStart + i * 1000LL,
                                    Reading::Tenths(static_cast<std::int16_t>(i % 500)),
                                    Reading::Tenths(static_cast<std::int16_t>(i % 777)), i == 0});
    }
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
    QCOMPARE(axes.toMs, kWallStart + 86'399'000);
}

void TstTrendWindow::chartFedSampleBySampleEqualsItsRebuild_data() {
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<QString>("humidity");
    const QString line(300, QLatin1Char('o'));
    QTest::newRow("one line") << line << line;
    QTest::newRow("gaps and a lone reading")
        << QStringLiteral("Eoooo") + line + QStringLiteral("EoEooEEoo") + line
        << QStringLiteral("ooooo") + line + QStringLiteral("oooooEooo") + line;
    // Past a plot width of readings the decimation moves with every sample.
    QTest::newRow("past the decimation")
        << QString(3000, QLatin1Char('o')) << QStringLiteral("oE").repeated(1500);
}

// The shown window takes each sample as it comes (a new point is appended to its line while
// every reading is drawn, the series are replaced when the decimation moves); a window given
// the same history at once draws the same points.
void TstTrendWindow::chartFedSampleBySampleEqualsItsRebuild() {
    QFETCH(QString, temperature);
    QFETCH(QString, humidity);
    Rig live;
    live.window->resize(400, 300);
    live.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(live.window.get()));
    live.Record(temperature, humidity);
    QCOMPARE(live.window->Model().Size(), static_cast<std::size_t>(temperature.size()));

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
    rebuilt.window->Redraw();
    live.window->Redraw();
    QCOMPARE(rebuilt.window->Axes().toMs, live.window->Axes().toMs);
    for (const Channel c : {Channel::Temperature, Channel::Humidity}) {
        const QList<QList<QPointF>> runs = live.window->DrawnRuns(c);
        QVERIFY(!runs.isEmpty());
        QCOMPARE(runs, rebuilt.window->DrawnRuns(c));
    }
}

QTEST_MAIN(TstTrendWindow)
#include "tst_trend_window.moc"
