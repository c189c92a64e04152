// The trend reading through the main window, on the recording fake serial library and virtual
// time: each read presses the window's Read button and settles with the window's report on
// that request (the test raises frmMain::RequestSettled as the reply cycle does); the trend
// stops when the port is closed or lost, and never brings up the window's refusal boxes.
#include "byte_text.h"
#include "frm_main.h"
#include "modbus.h"
#include "registers.h"
#include "trend_window.h"
#include "ui_frm_main.h"
#include "window_menu.h"
#include "window_rig.h"
#include "window_trend_reader.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <map>
#include <vector>

using tvm::ReplyOutcome;
using tvm::ReplyStatus;
using tvm::test::Frame;
using tvm::trend::Reading;
using tvm::trend::TrendPoint;
using tvm::trend::TrendState;
namespace dev = tvm::device;

Q_DECLARE_METATYPE(Reading)
Q_DECLARE_METATYPE(ReplyStatus)

namespace {

class Rig : public tvm::test::WindowRig {
public:
    explicit Rig(bool open = true) : WindowRig({1}) {
        Load();
        if (open) {
            ui().ComboPort->setCurrentIndex(0);
            ui().Combt->setCurrentIndex(ui().Combt->findText(QStringLiteral("9600")));
            ui().cmdOpenPort->click();
        }
        window->Menu()->OpenTrend();
        trend = window->Menu()->Trend();
    }
    void Start() { trend->findChild<QPushButton*>(QStringLiteral("startPause"))->click(); }
    // The window's report on the request it sent under code for register reg.
    void Report(ReplyStatus status, std::int32_t code, std::uint16_t reg, std::uint16_t value = 0,
                std::uint8_t exception = 0) {
        ReplyOutcome outcome;
        outcome.status = status;
        outcome.code = code;
        outcome.request = dev::ReadRequest(0, reg);
        outcome.value = value;
        outcome.exception = exception;
        emit window->RequestSettled(outcome);
    }
    tvm::ByteBuffer Written() { return lib.port(1).written; }

    tvm::trend::TrendWindow* trend = nullptr;
};

tvm::ByteBuffer Concat(std::initializer_list<tvm::ByteBuffer> parts) {
    tvm::ByteBuffer all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

}  // namespace

class TstWindowTrendReader : public QObject {
    Q_OBJECT
private slots:
    void readsPressTheReadButtons();
    void slowModuleNeverSwapsValues_data();
    void slowModuleNeverSwapsValues();
    void outcomes_data();
    void outcomes();
    void reportsOfOtherRequestsAreIgnored();
    void noReportWithinTheLimitIsNoReply();
    void closingThePortStopsTheTrend();
    void aLostPortStopsTheTrend();
    void cannotStartWithoutAnOpenPortOrAStation_data();
    void cannotStartWithoutAnOpenPortOrAStation();
    void sourceNamesPortAndStation_data();
    void sourceNamesPortAndStation();
};

void TstWindowTrendReader::readsPressTheReadButtons() {
    Rig rig;
    const tvm::ByteBuffer readT = Frame(QStringLiteral("00 03 00 00 00 01"));
    const tvm::ByteBuffer readH = Frame(QStringLiteral("00 03 00 0B 00 01"));
    rig.ui().CH1->setText(QStringLiteral("1.0"));
    rig.Start();
    // As a press of Command8: the request to the station typed, CH1 blanked, code 2 pending,
    // the frame in the monitor.
    QCOMPARE(rig.Written(), readT);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    QCOMPARE(rig.window->PendingCode, 2);
    QVERIFY(
        rig.window->MonitorText().contains(QStringLiteral("sending:") + tvm::test::HexOf(readT)));
    // The humidity read goes out once the temperature read has settled, not before.
    rig.lib.QueueRead(1, Frame(QStringLiteral("01 03 02 00 EB")));
    rig.clock.Advance(500);
    QCOMPARE(rig.Written(), Concat({readT, readH}));
    QCOMPARE(rig.window->PendingCode, 3);
    // The reply is in the monitor before the next request.
    QVERIFY(rig.window->MonitorText().endsWith(
        QStringLiteral("receive: \r\n") +
        tvm::test::HexOf(Frame(QStringLiteral("01 03 02 00 EB"))) + QStringLiteral("\r\nsending:") +
        tvm::test::HexOf(readH) + QStringLiteral("\r\n")));
    rig.lib.QueueRead(1, Frame(QStringLiteral("01 03 02 F8 00")));
    rig.clock.Advance(500);
    QCOMPARE(rig.trend->Model().Size(), std::size_t{1});
    const TrendPoint p = rig.trend->Model().At(0);
    QCOMPARE(p.temperature, Reading::Tenths(235));
    QCOMPARE(p.humidity, Reading::FromRegister(0xF800));

    rig.ui().Slaveaddr->setText(QStringLiteral("7"));
    rig.clock.Advance(1000);  // t = 2000: the next sample, to the station typed now
    QCOMPARE(rig.Written(), Concat({readT, readH, Frame(QStringLiteral("07 03 00 00 00 01"))}));
    rig.lib.QueueRead(1, Frame(QStringLiteral("07 03 02 00 EB")));
    rig.clock.Advance(500);
    rig.lib.QueueRead(1, Frame(QStringLiteral("07 03 02 02 33")));
    rig.clock.Advance(500);
    QCOMPARE(rig.trend->Model().Size(), std::size_t{2});
    // A saved picture names both stations sampled.
    QVERIFY2(
        rig.trend->ImageCaption().endsWith(QStringLiteral("  COM1  station 0, COM1  station 7")),
        qPrintable(rig.trend->ImageCaption()));
    QVERIFY(rig.boxes.shown.isEmpty());
}

// A slow module answers every read delayMs after it went out (temperature 23.5, humidity
// 56.2), whatever the window is doing by then. The trend runs a minute at 2 s while the
// operator clicks Read humidity now and then: a reading may be missing, never another
// register's value. The window's deadline at 9600 8N1 is 1016 ms.
void TstWindowTrendReader::slowModuleNeverSwapsValues_data() {
    QTest::addColumn<int>("delayMs");
    QTest::newRow("90 %") << 914;
    QTest::newRow("110 %") << 1118;
    QTest::newRow("200 %") << 2032;
}

void TstWindowTrendReader::slowModuleNeverSwapsValues() {
    QFETCH(int, delayMs);
    Rig rig;
    std::multimap<std::uint32_t, tvm::ByteBuffer> due;
    rig.lib.onWrite = [&](int, const tvm::ByteBuffer& bytes) {
        const auto request = dev::DecodeRequest(bytes);
        if (request) {
            const std::uint16_t value = request->reg == dev::kRegTemperature ? 235 : 562;
            due.emplace(rig.clock.GetTickCount() + static_cast<std::uint32_t>(delayMs),
                        dev::ReadReply(1, std::vector<std::uint16_t>{value}));
        }
    };
    rig.Start();
    for (int ms = 0; ms < 60'000; ms += 10) {
        if (ms % 3700 == 1850) {
            // The operator reads the humidity now and then while the trend runs.
            QTest::mouseClick(rig.ui().Command9, Qt::LeftButton);
        }
        rig.clock.Advance(10);
        while (!due.empty() && due.begin()->first <= rig.clock.GetTickCount()) {
            rig.lib.QueueRead(1, due.begin()->second);
            due.erase(due.begin());
        }
    }
    const auto& model = rig.trend->Model();
    std::size_t gaps = 0;
    for (std::size_t i = 0; i < model.Size(); ++i) {
        const TrendPoint p = model.At(i);
        QVERIFY(p.temperature == Reading::Tenths(235) || p.temperature == Reading::Missing());
        QVERIFY(p.humidity == Reading::Tenths(562) || p.humidity == Reading::Missing());
        gaps += (p.temperature.Valid() ? 0 : 1) + (p.humidity.Valid() ? 0 : 1);
    }
    QVERIFY(model.Size() > 0);
    qInfo("reply after %d ms: %zu points in 60 s, %zu of %zu readings missing, none swapped",
          delayMs, model.Size(), gaps, 2 * model.Size());
}

void TstWindowTrendReader::outcomes_data() {
    QTest::addColumn<ReplyStatus>("status");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("exception");
    QTest::addColumn<Reading>("reading");
    QTest::newRow("23.5") << ReplyStatus::Answered << 0x00EB << 0 << Reading::Tenths(235);
    QTest::newRow("-0.5") << ReplyStatus::Answered << 0xFFFB << 0 << Reading::Tenths(-5);
    QTest::newRow("Err") << ReplyStatus::Answered << 0xF800 << 0 << Reading::FromRegister(0xF800);
    QTest::newRow("exception 02") << ReplyStatus::Exception << 0 << 2 << Reading::Refused(2);
    QTest::newRow("no reply") << ReplyStatus::NoReply << 0 << 0 << Reading::Missing();
}

void TstWindowTrendReader::outcomes() {
    QFETCH(ReplyStatus, status);
    QFETCH(int, value);
    QFETCH(int, exception);
    QFETCH(Reading, reading);
    Rig rig;
    rig.Start();
    rig.Report(status, 2, dev::kRegTemperature, static_cast<std::uint16_t>(value),
               static_cast<std::uint8_t>(exception));
    rig.Report(status, 3, dev::kRegHumidity, static_cast<std::uint16_t>(value),
               static_cast<std::uint8_t>(exception));
    QCOMPARE(rig.trend->Model().Size(), std::size_t{1});
    QCOMPARE(rig.trend->Model().At(0).temperature, reading);
    QCOMPARE(rig.trend->Model().At(0).humidity, reading);
}

void TstWindowTrendReader::reportsOfOtherRequestsAreIgnored() {
    Rig rig;
    rig.Start();
    rig.Report(ReplyStatus::Answered, 3, dev::kRegHumidity, 500);   // not the one under way
    rig.Report(ReplyStatus::Answered, 0, dev::kRegTempOffset, 5);   // a write of the operator's
    rig.Report(ReplyStatus::Answered, 31, dev::kRegTempOffset, 5);  // a read of the operator's
    QCOMPARE(rig.window->PendingCode, 2);
    QCOMPARE(rig.Written().size(), std::size_t{8});
    rig.Report(ReplyStatus::Answered, 2, dev::kRegTemperature, 200);
    rig.Report(ReplyStatus::Answered, 3, dev::kRegHumidity, 500);
    rig.Report(ReplyStatus::Answered, 3, dev::kRegHumidity, 999);  // a second report: too late
    QCOMPARE(rig.trend->Model().Size(), std::size_t{1});
    QCOMPARE(rig.trend->Model().At(0).humidity, Reading::Tenths(500));
}

// A silent module: within the reader's limit the temperature read has settled as no reply (by
// the window's own no-reply report, or by the limit should no report come) and the humidity
// read is under way; a report that comes later changes nothing.
void TstWindowTrendReader::noReportWithinTheLimitIsNoReply() {
    Rig rig;
    rig.trend->Controller().SetInterval(30);
    rig.Start();
    QCOMPARE(rig.window->PendingCode, 2);
    int waited = 0;
    for (; waited < tvm::WindowTrendReader::kSettleLimitMs && rig.window->PendingCode == 2;
         waited += 10) {
        rig.clock.Advance(10);
    }
    QCOMPARE(rig.window->PendingCode, 3);  // the humidity read is under way
    rig.Report(ReplyStatus::Answered, 2, dev::kRegTemperature, 200);  // the late report
    rig.Report(ReplyStatus::Answered, 3, dev::kRegHumidity, 500);
    QCOMPARE(rig.trend->Model().Size(), std::size_t{1});
    QCOMPARE(rig.trend->Model().At(0).temperature, Reading::Missing());
    QCOMPARE(rig.trend->Model().At(0).humidity, Reading::Tenths(500));
}

void TstWindowTrendReader::closingThePortStopsTheTrend() {
    Rig rig;
    rig.Start();
    rig.Report(ReplyStatus::Answered, 2, dev::kRegTemperature, 200);
    rig.ui().cmdClosePort->click();
    QCOMPARE(rig.trend->Controller().State(), TrendState::Stopped);
    QCOMPARE(rig.trend->StatusText(),
             QStringLiteral("Stopped: the serial port was closed. 0 points held."));
    rig.Report(ReplyStatus::Answered, 3, dev::kRegHumidity, 500);
    QCOMPARE(rig.trend->Model().Size(), std::size_t{0});
    rig.clock.Advance(10000);
    QVERIFY(rig.boxes.shown.isEmpty());  // no "Serial port not open!"
}

void TstWindowTrendReader::aLostPortStopsTheTrend() {
    Rig rig;
    rig.Start();
    rig.Report(ReplyStatus::Answered, 2, dev::kRegTemperature, 200);
    rig.Report(ReplyStatus::Answered, 3, dev::kRegHumidity, 500);
    rig.lib.Vanish(1);
    rig.clock.Advance(100);
    QVERIFY(!rig.window->Comm()->PortOpen());
    QCOMPARE(rig.trend->Controller().State(), TrendState::Stopped);
    QCOMPARE(rig.trend->StatusText(),
             QStringLiteral("Stopped: the serial port COM1 was lost. 1 point held."));
    rig.clock.Advance(10000);
    QVERIFY(rig.boxes.shown.isEmpty());
}

void TstWindowTrendReader::cannotStartWithoutAnOpenPortOrAStation_data() {
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("why");
    QTest::newRow("port closed") << false << "0"
                                 << "the serial port is not open; open it in the main window "
                                    "first";
    QTest::newRow("station 256") << true << "256"
                                 << "the station address \"256\" is not a number from 0 to 255";
    QTest::newRow("station text") << true << " abc "
                                  << "the station address \"abc\" is not a number from 0 to 255";
}

void TstWindowTrendReader::cannotStartWithoutAnOpenPortOrAStation() {
    QFETCH(bool, open);
    QFETCH(QString, station);
    QFETCH(QString, why);
    Rig rig(open);
    rig.ui().Slaveaddr->setText(station);
    rig.Start();
    QCOMPARE(rig.trend->Controller().State(), TrendState::Stopped);
    QCOMPARE(rig.trend->Controller().Message(), why);
    QVERIFY(rig.Written().empty());
    QVERIFY(rig.boxes.shown.isEmpty());  // neither "Serial port not open!" nor a refusal
    QCOMPARE(rig.window->PendingCode, 0);
}

// The source a trend's points name: the window's port, and the station its address box
// names (as a request would address it), or the port alone.
void TstWindowTrendReader::sourceNamesPortAndStation_data() {
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("source");
    QTest::newRow("broadcast") << "0"
                               << "COM1  station 0";
    QTest::newRow("highest") << "247"
                             << "COM1  station 247";
    QTest::newRow("rounded as sent") << " 2.5 "
                                     << "COM1  station 2";
    QTest::newRow("outside the range") << "256"
                                       << "COM1";
    QTest::newRow("not a number") << "abc"
                                  << "COM1";
}

void TstWindowTrendReader::sourceNamesPortAndStation() {
    QFETCH(QString, station);
    QFETCH(QString, source);
    Rig rig;
    rig.ui().Slaveaddr->setText(station);
    const tvm::WindowTrendReader reader(*rig.window, rig.clock);
    QCOMPARE(reader.Source(), source);
}

QTEST_MAIN(TstWindowTrendReader)
#include "tst_window_trend_reader.moc"
