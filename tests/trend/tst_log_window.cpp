// A table of readings read back from its CSV file and plotted: the parser's fields (times
// checked against Python's datetime), files it refuses and where, and the log window offscreen:
// each station's lines with their gaps, its legend, hiding a station, and Save image and
// Export CSV on what is shown; the trend window's Open CSV….
#include "log_window.h"
#include "readings_log.h"
#include "trend_fakes.h"
#include "trend_window.h"

#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using tvm::trend::Channel;
using tvm::trend::LogWindow;
using tvm::trend::ParseIsoTime;
using tvm::trend::ParseTenths;
using tvm::trend::ReadingsLog;
using tvm::trend::ReadingStatus;
using namespace Qt::StringLiterals;

namespace {

// Three stations read every 10 s: station 2 misses one round (a gap in both its lines),
// station 3 has a sensor error on temperature only and reads hot (40.0) to stretch the axis.
const QByteArray kLog =
    "time,station,temperature_C,humidity_RH,status\n"
    "2026-12-13T14:00:00.000+01:00,1,21.0,50.0,ok\n"
    "2026-12-13T14:00:00.100+01:00,2,22.0,51.0,ok\n"
    "2026-12-13T14:00:00.200+01:00,3,40.0,52.0,ok\n"
    "2026-12-13T14:00:10.000+01:00,1,21.1,50.1,ok\n"
    "2026-12-13T14:00:10.100+01:00,2,,,no-reply\n"
    "2026-12-13T14:00:10.200+01:00,3,,52.1,sensor-error\n"
    "2026-12-13T14:00:20.000+01:00,1,21.2,50.2,ok\n"
    "2026-12-13T14:00:20.100+01:00,2,22.2,51.2,ok\n"
    "2026-12-13T14:00:20.200+01:00,3,39.8,52.2,ok\n"
    "2026-12-13T14:00:30.000+01:00,1,21.3,50.3,ok\n"
    "2026-12-13T14:00:30.100+01:00,2,22.3,51.3,ok\n"
    "2026-12-13T14:00:30.200+01:00,3,39.7,52.3,ok\n";

constexpr std::int64_t k1400 = 1'797'166'800'000;  // 2026-12-13T13:00:00Z

class Rig {
public:
    Rig() {
        tvm::trend::LogWindowHooks hooks;
        hooks.chooseFile = [this](QWidget*, const QString&, const QString&, const QString&) {
            return chosen;
        };
        hooks.chooseOpen = hooks.chooseFile;
        hooks.showError = [this](QWidget*, const QString& text) { errors << text; };
        hooks.utcOffset = [](std::int64_t) { return 3600; };
        window = std::make_unique<LogWindow>(hooks);
        window->show();  // the legend's entries are visible only in a shown window
    }
    QString Write(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    QTemporaryDir dir;
    std::unique_ptr<LogWindow> window;
    QString chosen;
    QStringList errors;
};

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

}  // namespace

class TestLogWindow : public QObject {
    Q_OBJECT
private slots:
    void isoTime_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("ms");  // -1: refused
        // Expected values: Python's datetime(..., tzinfo=timezone.utc).timestamp().
        QTest::newRow("the trend's own") << u"2026-12-13T14:05:09.250+01:00"_s
                                         << qint64{1'797'167'109'250};
        QTest::newRow("UTC as Z") << u"2026-12-13T13:05:09.250Z"_s << qint64{1'797'167'109'250};
        QTest::newRow("west of UTC") << u"2026-12-13T08:05:09.250-05:00"_s
                                     << qint64{1'797'167'109'250};
        QTest::newRow("no milliseconds") << u"2024-02-29T23:59:59+00:00"_s
                                         << qint64{1'709'251'199'000};
        QTest::newRow("summer time") << u"2026-03-29T03:30:00.000+02:00"_s
                                     << qint64{1'774'747'800'000};
        QTest::newRow("no offset") << u"2026-12-13T14:05:09.250"_s << qint64{-1};
        QTest::newRow("no such day") << u"2026-02-29T00:00:00Z"_s << qint64{-1};
        QTest::newRow("hour 24") << u"2026-12-13T24:00:00Z"_s << qint64{-1};
        QTest::newRow("trailing text") << u"2026-12-13T14:05:09.250+01:00x"_s << qint64{-1};
        QTest::newRow("empty") << QString() << qint64{-1};
    }
    void isoTime() {
        QFETCH(QString, text);
        QFETCH(qint64, ms);
        const std::string utf8 = text.toStdString();
        const std::optional<std::int64_t> got = ParseIsoTime(utf8);
        QCOMPARE(got.value_or(-1), ms);
    }

    void tenths_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("tenths");  // 99999: refused
        QTest::newRow("positive") << u"23.5"_s << 235;
        QTest::newRow("below one") << u"-0.5"_s << -5;
        QTest::newRow("whole") << u"24"_s << 240;
        QTest::newRow("negative") << u"-12.8"_s << -128;
        QTest::newRow("two decimals cut") << u"23.56"_s << 235;
        QTest::newRow("letters") << u"Err"_s << 99999;
        QTest::newRow("dot alone") << u"23."_s << 99999;
        QTest::newRow("beyond int16") << u"4000.0"_s << 99999;
    }
    void tenths() {
        QFETCH(QString, text);
        QFETCH(int, tenths);
        const std::string utf8 = text.toStdString();
        QCOMPARE(ParseTenths(utf8).value_or(std::int16_t{0}) + (ParseTenths(utf8) ? 0 : 99999),
                 tenths);
    }

    void refusedFiles_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("why");
        QTest::newRow("empty") << QByteArray() << u"empty"_s;
        QTest::newRow("other table") << QByteArray("a,b,c\n1,2,3\n") << u"line 1: the header"_s;
        QTest::newRow("bad time") << kLog + "yesterday,1,20.0,50.0,ok\n" << u"line 14: the time"_s;
        QTest::newRow("station 256") << kLog + "2026-12-13T14:00:40.000+01:00,256,1.0,1.0,ok\n"
                                     << u"line 14: the station \"256\""_s;
        QTest::newRow("six columns") << kLog + "2026-12-13T14:00:40.000+01:00,1,1.0,1.0,ok,x\n"
                                     << u"line 14: 6 columns"_s;
        QTest::newRow("four columns") << kLog + "2026-12-13T14:00:40.000+01:00,1,1.0,ok\n"
                                      << u"line 14: 4 columns"_s;
        QTest::newRow("not a number") << kLog + "2026-12-13T14:00:40.000+01:00,1,hot,1.0,ok\n"
                                      << u"line 14: a reading"_s;
    }
    void refusedFiles() {
        QFETCH(QByteArray, text);
        QFETCH(QString, why);
        QString got;
        QVERIFY(!ReadingsLog::Parse(text, &got));
        QVERIFY2(got.contains(why), qPrintable(got));
    }

    void parsesStationsAndStatuses() {
        QString why;
        // Windows line ends, a byte order mark, a blank line and an unknown station.
        QByteArray text = kLog;
        text.replace("\n", "\r\n");
        text = "\xEF\xBB\xBF" + text + "\r\n2026-12-13T14:00:40.000+01:00,,,,exception 2\r\n";
        const std::optional<ReadingsLog> log = ReadingsLog::Parse(text, &why);
        QVERIFY2(log, qPrintable(why));
        QCOMPARE(log->Rows(), std::size_t{13});
        QCOMPARE(log->Stations().size(), std::size_t{4});
        QCOMPARE(log->Stations().back().station, -1);
        const auto* s2 = log->Find(2);
        QVERIFY(s2 != nullptr);
        QCOMPARE(s2->model->Size(), std::size_t{4});
        QCOMPARE(s2->notOk, std::size_t{1});
        QCOMPARE(s2->model->At(0).ms, k1400 + 100);
        QCOMPARE(s2->model->At(1).temperature.status, ReadingStatus::NoReply);
        const auto* s3 = log->Find(3);
        QCOMPARE(s3->model->At(1).temperature.status, ReadingStatus::SensorError);
        QCOMPARE(s3->model->At(1).humidity, tvm::trend::Reading::Tenths(521));
        QCOMPARE(log->Find(-1)->model->At(0).temperature,
                 tvm::trend::Reading::Refused(2));
        // The rows of some stations come back as they were, in file order.
        QCOMPARE(log->RowsOf({2}),
                 QByteArray("time,station,temperature_C,humidity_RH,status\n"
                            "2026-12-13T14:00:00.100+01:00,2,22.0,51.0,ok\n"
                            "2026-12-13T14:00:10.100+01:00,2,,,no-reply\n"
                            "2026-12-13T14:00:20.100+01:00,2,22.2,51.2,ok\n"
                            "2026-12-13T14:00:30.100+01:00,2,22.3,51.3,ok\n"));
    }

    void drawsEachStationWithItsGaps() {
        Rig rig;
        QVERIFY(rig.window->Open(rig.Write(u"night.csv"_s, kLog)).isEmpty());
        QVERIFY(rig.window->windowTitle().startsWith(u"night.csv"_s));
        QCOMPARE(rig.window->LegendNames(),
                 QStringList({u"Station 1"_s, u"Station 2"_s, u"Station 3"_s}));
        QCOMPARE(rig.window->DrawnRuns(1, Channel::Temperature).size(), 1);
        QCOMPARE(rig.window->DrawnRuns(1, Channel::Temperature).first().size(), 4);
        // Station 2's no-reply row breaks both its lines; station 3's sensor error only its
        // temperature.
        QCOMPARE(rig.window->DrawnRuns(2, Channel::Temperature).size(), 2);
        QCOMPARE(rig.window->DrawnRuns(2, Channel::Humidity).size(), 2);
        QCOMPARE(rig.window->DrawnRuns(3, Channel::Temperature).size(), 2);
        QCOMPARE(rig.window->DrawnRuns(3, Channel::Humidity).size(), 1);
        const QList<QPointF> first = rig.window->DrawnRuns(2, Channel::Temperature).first();
        QCOMPARE(first, QList<QPointF>({QPointF(double(k1400 + 100), 22.0)}));
        QVERIFY(rig.window->Axes().temperatureMax >= 40.0);
        QVERIFY(rig.window->StatusText().contains(u"12 rows"_s));
    }

    void hiddenStationLeavesAxesImageAndExport() {
        Rig rig;
        QVERIFY(rig.window->Open(rig.Write(u"night.csv"_s, kLog)).isEmpty());
        rig.window->ClickLegend(3);
        QVERIFY(!rig.window->StationShown(3));
        QVERIFY(rig.window->DrawnRuns(3, Channel::Temperature).isEmpty());
        QVERIFY(rig.window->DrawnRuns(3, Channel::Humidity).isEmpty());
        // Its entry stays, so that a click shows it again.
        QCOMPARE(rig.window->LegendNames().size(), 3);
        QVERIFY(rig.window->Axes().temperatureMax < 30.0);
        QCOMPARE(rig.window->ImageCaption(), u"2026-12-13 14:00  night.csv  stations 1, 2"_s);

        const QString csv = rig.dir.filePath(u"shown.csv"_s);
        QVERIFY(rig.window->ExportCsv(csv).isEmpty());
        const QByteArray exported = ReadAll(csv);
        QCOMPARE(exported.count('\n'), 9);
        QVERIFY(!exported.contains(",3,"));
        QVERIFY(exported.contains("2026-12-13T14:00:10.100+01:00,2,,,no-reply\n"));

        const QString png = rig.dir.filePath(u"shown.png"_s);
        QVERIFY(rig.window->SaveImage(png).isEmpty());
        QImageReader reader(png);
        QCOMPARE(reader.text(u"Description"_s), rig.window->ImageCaption().simplified());  // PNG text keeps single spaces

        rig.window->ClickLegend(3);
        QCOMPARE(rig.window->DrawnRuns(3, Channel::Temperature).size(), 2);
        QVERIFY(rig.window->Axes().temperatureMax >= 40.0);
    }

    void badFileKeepsWhatIsShown() {
        Rig rig;
        QVERIFY(rig.window->Open(rig.Write(u"night.csv"_s, kLog)).isEmpty());
        QVERIFY(!rig.window->Open(rig.Write(u"other.csv"_s, "a,b\n")).isEmpty());
        QVERIFY(!rig.window->Open(rig.dir.filePath(u"missing.csv"_s)).isEmpty());
        QCOMPARE(rig.errors.size(), 2);
        QVERIFY(rig.errors.first().contains(u"other.csv"_s));
        QVERIFY(rig.window->windowTitle().startsWith(u"night.csv"_s));
        QCOMPARE(rig.window->Stations(), std::vector<int>({1, 2, 3}));
    }

    void trendWindowOpensCsvInWindowOfItsOwn() {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"night.csv"_s);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(kLog);
        }
        tvm::VirtualClock clock;
        tvm::test::FakeReader reader;
        tvm::trend::TrendWindowHooks hooks;
        QStringList asked;
        hooks.chooseOpen = [&](QWidget*, const QString& caption, const QString&, const QString&) {
            asked << caption;
            return path;
        };
        hooks.wallMs = tvm::test::WallOf(clock);
        tvm::trend::TrendWindow trend(reader, clock, hooks);
        trend.findChild<QPushButton*>(u"openCsv"_s)->click();
        QCOMPARE(asked, QStringList({u"Open CSV"_s}));
        const QList<LogWindow*> logs = trend.findChildren<LogWindow*>();
        QCOMPARE(logs.size(), 1);
        QVERIFY(logs.first()->windowTitle().startsWith(u"night.csv"_s));
        QCOMPARE(logs.first()->Stations(), std::vector<int>({1, 2, 3}));
        // The live trend is as it was.
        QCOMPARE(trend.Model().Size(), std::size_t{0});
    }
};

QTEST_MAIN(TestLogWindow)
#include "tst_log_window.moc"
