// The trend end to end: the console on the Qt serial layer with real timers, offscreen,
// against the device simulator on a pseudo-terminal published as COM1 in a private port
// directory. The trend reads through the window's own request and reply cycle, so these
// cases need the window's report on each request (frmMain::RequestSettled).
//
// The cases run in order on one console: points at the interval from a drifting module; the
// simulator vanishing; a module with a faulty sensor ("Err": a gap) between two healthy ones;
// the CSV export of it all.
#include "commands.h"
#include "frm_main.h"
#include "pty_window_rig.h"
#include "sim_harness.h"
#include "trend_csv.h"
#include "trend_window.h"
#include "ui_frm_main.h"
#include "window_menu.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using tvm::test::SimProcess;
using tvm::trend::Channel;
using tvm::trend::Reading;
using tvm::trend::ReadingStatus;
using tvm::trend::TrendPoint;
using tvm::trend::TrendState;
using tvm::trend::TrendWindow;

class TstTrendSim : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pointsArriveAtTheInterval();
    void simulatorVanishingStopsTheTrend();
    void sensorErrorIsAGap();
    void csvExportMatchesThePoints();

private:
    bool StartSim(const QStringList& extra);
    bool OpenPort();
    // Starts the trend and waits until it holds count more points.
    bool Record(std::size_t count, int timeoutMs = 30000);
    // Pauses and waits until the sample under way has settled.
    bool Pause();
    QPushButton* Button(const char* name) const {
        return trend_->findChild<QPushButton*>(QLatin1String(name));
    }

    QTemporaryDir ports_;
    QTemporaryDir files_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<tvm::test::PtyWindowRig> rig_;
    TrendWindow* trend_ = nullptr;
    std::size_t healthyBefore_ = 0;  // points before the faulty module
    std::size_t faulty_ = 0;         // points from it
};

bool TstTrendSim::StartSim(const QStringList& extra) {
    sim_.reset();
    // A simulator that was killed could not remove its link.
    QFile::remove(ports_.filePath(QStringLiteral("COM1")));
    sim_ = std::make_unique<SimProcess>(QStringList{"--port-dir", ports_.path(), "--com", "1"} +
                                        extra);
    if (!sim_->Start()) {
        qWarning() << sim_->Error();
        return false;
    }
    return true;
}

bool TstTrendSim::OpenPort() {
    Ui::frmMain& ui = rig_->ui();
    ui.ComboPort->setCurrentIndex(ui.ComboPort->findText(QStringLiteral("COM1")));
    ui.Combt->setCurrentIndex(ui.Combt->findText(QStringLiteral("9600")));
    ui.cmdOpenPort->click();
    return rig_->window->Comm()->PortOpen();
}

bool TstTrendSim::Record(std::size_t count, int timeoutMs) {
    const std::size_t target = trend_->Model().Size() + count;
    if (trend_->Controller().State() != TrendState::Running) {
        Button("startPause")->click();
    }
    return QTest::qWaitFor([this, target] { return trend_->Model().Size() >= target; }, timeoutMs);
}

bool TstTrendSim::Pause() {
    if (trend_->Controller().State() == TrendState::Running) {
        Button("startPause")->click();
    }
    return QTest::qWaitFor([this] { return !trend_->Controller().Busy(); }, 15000);
}

void TstTrendSim::initTestCase() {
    QVERIFY(StartSim({"--seed", "7"}));
    rig_ = std::make_unique<tvm::test::PtyWindowRig>(ports_.path());
    rig_->Load();
    rig_->window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig_->window.get()));
    QVERIFY(OpenPort());
    rig_->window->Menu()->SetFileChooser(
        [this](QWidget*, const QString&, const QString&, const QString&) {
            return files_.filePath(QStringLiteral("trend.csv"));
        });
    rig_->window->Menu()->TrendAction()->trigger();
    trend_ = rig_->window->Menu()->Trend();
    QVERIFY(trend_ != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(trend_));
}

void TstTrendSim::cleanupTestCase() {
    rig_.reset();
    sim_.reset();
}

// At the default 2 s: one point per tick, both readings valid, the window's fields and monitor
// showing the reads as the Read buttons would.
void TstTrendSim::pointsArriveAtTheInterval() {
    QCOMPARE(trend_->Controller().Interval(), 2);
    const QString monitorBefore = rig_->window->MonitorText();
    QVERIFY2(Record(5), qPrintable(trend_->StatusText()));
    QVERIFY(Pause());
    const tvm::trend::TrendModel& model = trend_->Model();
    for (std::size_t i = 0; i < model.Size(); ++i) {
        const TrendPoint p = model.At(i);
        QVERIFY2(p.temperature.Valid() && p.humidity.Valid(),
                 qPrintable(tvm::trend::StatusText(p)));
        QVERIFY(p.temperature.tenths > 100 && p.temperature.tenths < 400);
        QVERIFY(p.humidity.tenths > 300 && p.humidity.tenths < 800);
        if (i > 0) {
            const std::int64_t gap = p.ms - model.At(i - 1).ms;
            QVERIFY2(gap >= 1800 && gap <= 2600, qPrintable(QString::number(gap)));
        }
    }
    QCOMPARE(trend_->Controller().SkippedTicks(), std::uint64_t{0});
    const TrendPoint last = model.At(model.Size() - 1);
    QCOMPARE(rig_->ui().CH1->text(), tvm::commands::FormatTenths(last.temperature.tenths));
    QCOMPARE(rig_->ui().RH->text(), tvm::commands::FormatTenths(last.humidity.tenths));
    const QString added = rig_->window->MonitorText().mid(monitorBefore.size());
    QCOMPARE(added.count(QStringLiteral("sending:00 03 00 00 00 01")),
             static_cast<qsizetype>(model.Size()));
    QCOMPARE(added.count(QStringLiteral("sending:00 03 00 0B 00 01")),
             static_cast<qsizetype>(model.Size()));
    QCOMPARE(trend_->DrawnRuns(Channel::Temperature).size(), 1);
    QCOMPARE(trend_->DrawnRuns(Channel::Humidity).size(), 1);
    healthyBefore_ = model.Size();
}

void TstTrendSim::simulatorVanishingStopsTheTrend() {
    QVERIFY(Record(1));
    QVERIFY(sim_->Stop(SIGKILL));
    QVERIFY(QTest::qWaitFor([this] { return trend_->Controller().State() == TrendState::Stopped; },
                            5000));
    QCOMPARE(trend_->Controller().Message(), QStringLiteral("the serial port COM1 was lost"));
    QVERIFY2(
        trend_->StatusText().startsWith(QStringLiteral("Stopped: the serial port COM1 was lost.")),
        qPrintable(trend_->StatusText()));
    QCOMPARE(Button("startPause")->text(), QStringLiteral("Start"));
    QVERIFY(!rig_->window->Comm()->PortOpen());
    QVERIFY(rig_->boxes.shown.isEmpty());
    healthyBefore_ = trend_->Model().Size();
}

// A module whose sensor reads -2048: its points are kept with their status and drawn as a gap
// between the healthy module's lines.
void TstTrendSim::sensorErrorIsAGap() {
    QVERIFY(StartSim({"--sensor-error"}));
    QVERIFY(OpenPort());
    QVERIFY(Record(2));
    QVERIFY(Pause());
    QCOMPARE(rig_->ui().CH1->text(), QStringLiteral("Err"));
    QCOMPARE(rig_->ui().RH->text(), QStringLiteral("Err"));
    faulty_ = trend_->Model().Size() - healthyBefore_;
    rig_->ui().cmdClosePort->click();

    QVERIFY(StartSim({"--seed", "8"}));
    QVERIFY(OpenPort());
    QVERIFY(Record(2));
    QVERIFY(Pause());

    const tvm::trend::TrendModel& model = trend_->Model();
    const std::int64_t errFrom = model.At(healthyBefore_).ms;
    const std::int64_t errTo = model.At(healthyBefore_ + faulty_ - 1).ms;
    for (std::size_t i = healthyBefore_; i < healthyBefore_ + faulty_; ++i) {
        QCOMPARE(model.At(i).temperature.status, ReadingStatus::SensorError);
        QCOMPARE(model.At(i).humidity.status, ReadingStatus::SensorError);
    }
    QVERIFY(model.At(model.Size() - 1).temperature.Valid());
    for (const Channel c : {Channel::Temperature, Channel::Humidity}) {
        const QList<QList<QPointF>> runs = trend_->DrawnRuns(c);
        QVERIFY(runs.size() >= 2);
        for (const QList<QPointF>& run : runs) {
            for (const QPointF& p : run) {
                QVERIFY2(p.x() < errFrom || p.x() > errTo, "a point drawn in the gap");
                QVERIFY(p.y() > 10.0);  // no zeros
            }
            // No line crosses the gap.
            QVERIFY(run.first().x() > errTo || run.last().x() < errFrom);
        }
    }
}

void TstTrendSim::csvExportMatchesThePoints() {
    Button("exportCsv")->click();
    QFile file(files_.filePath(QStringLiteral("trend.csv")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QCOMPARE(lines.takeFirst(), QStringLiteral("time,station,temperature_C,humidity_RH,status"));
    QCOMPARE(lines.takeLast(), QString());
    const tvm::trend::TrendModel& model = trend_->Model();
    QCOMPARE(static_cast<std::size_t>(lines.size()), model.Size());
    std::size_t errRows = 0;
    for (std::size_t i = 0; i < model.Size(); ++i) {
        const TrendPoint p = model.At(i);
        const QStringList f = lines[static_cast<qsizetype>(i)].split(QLatin1Char(','));
        QCOMPARE(f.size(), 5);
        QCOMPARE(f[1], QString::number(p.station));  // the window's station address
        const QDateTime time = QDateTime::fromString(f[0], Qt::ISODateWithMs);
        QVERIFY2(time.isValid(), qPrintable(f[0]));
        QCOMPARE(time.toMSecsSinceEpoch(), p.ms);
        QCOMPARE(time.offsetFromUtc(), QDateTime::fromMSecsSinceEpoch(p.ms).offsetFromUtc());
        const Reading* readings[] = {&p.temperature, &p.humidity};
        for (int c = 0; c < 2; ++c) {
            if (readings[c]->Valid()) {
                QCOMPARE(f[2 + c].toDouble(), readings[c]->Value());
            } else {
                QCOMPARE(f[2 + c], QString());
            }
        }
        if (f[4] == QLatin1String("sensor-error")) {
            ++errRows;
        } else {
            QCOMPARE(f[4], QStringLiteral("ok"));
        }
    }
    QCOMPARE(errRows, faulty_);
    QVERIFY(rig_->boxes.shown.isEmpty());
}

QTEST_MAIN(TstTrendSim)
#include "tst_trend_sim.moc"
