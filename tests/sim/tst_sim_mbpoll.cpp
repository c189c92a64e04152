// Peer check: Debian's mbpoll (libmodbus), a Modbus master written elsewhere, reads and
// writes the running simulator over its pseudo-terminal and must agree with it.
#include "byte_text.h"
#include "modbus.h"
#include "module_defaults.h"
#include "registers.h"
#include "sim_harness.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <optional>

using tvm::test::Frame;
using tvm::test::HexOf;
using tvm::test::PcLine;
using tvm::test::SimProcess;
namespace dev = tvm::device;
namespace sim = tvm::sim;

namespace {

struct MbpollResult {
    int exitCode = -1;
    QString out;
    QString err;
};

struct Line {
    int baud = 9600;
    QString parity = QStringLiteral("none");
    int stopBits = 1;
};

// mbpoll once against device with 0-based register references (-0). args are options, then
// optionally "--" and the values to write (they follow the device on mbpoll's command line).
MbpollResult Mbpoll(const QString& device, int station, QStringList args, const Line& line = {}) {
    const QStringList common{"-m",  "rtu",
                             "-a",  QString::number(station),
                             "-b",  QString::number(line.baud),
                             "-P",  line.parity,
                             "-s",  QString::number(line.stopBits),
                             "-d",  "8",
                             "-0",  "-o",
                             "0.5", "-q"};
    QStringList values;
    const qsizetype dashes = args.indexOf(QStringLiteral("--"));
    if (dashes >= 0) {
        values = args.mid(dashes + 1);
        args = args.mid(0, dashes);
    }
    QProcess p;
    p.start(QStringLiteral("mbpoll"), common + args + QStringList{device} + values);
    MbpollResult r;
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

MbpollResult Read(const QString& device, int station, int reg, int count, const Line& line = {}) {
    return Mbpoll(device, station,
                  {"-t", "4", "-r", QString::number(reg), "-c", QString::number(count), "-1"},
                  line);
}

// The values mbpoll printed, by reference ("[3]: \t5"; above 32767 it adds the signed value:
// "[4]: \t65531 (-5)").
QMap<int, int> Values(const QString& out) {
    QMap<int, int> values;
    static const QRegularExpression row(QStringLiteral(R"(^\[(\d+)\]:\s+(\d+)(?: \(-\d+\))?\s*$)"),
                                        QRegularExpression::MultilineOption);
    auto it = row.globalMatch(out);
    while (it.hasNext()) {
        const auto m = it.next();
        values.insert(m.captured(1).toInt(), m.captured(2).toInt());
    }
    return values;
}

// The simulator's own answer to a one-register read, through a line of ours.
std::optional<int> DirectRead(const QString& device, int station, int reg) {
    auto pc = PcLine::Open(device, 9600);
    if (!pc) {
        return std::nullopt;
    }
    const QByteArray text = QStringLiteral("%1 03 %2 %3 00 01")
                                .arg(station, 2, 16, QLatin1Char('0'))
                                .arg(reg >> 8, 2, 16, QLatin1Char('0'))
                                .arg(reg & 0xFF, 2, 16, QLatin1Char('0'))
                                .toLatin1();
    const auto reply = pc->Transact(Frame(text.constData()));
    if (reply.size() != 7) {
        return std::nullopt;
    }
    return (reply[3] << 8) | reply[4];
}

}  // namespace

class TestSimMbpoll : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<SimProcess> sim_;
    QString device_;

    void StartSim(const QStringList& extra = {}) {
        sim_.reset();
        sim_ = std::make_unique<SimProcess>(QStringList{"--no-drift", "--seed", "7"} + extra);
        QVERIFY2(sim_->Start(), qPrintable(sim_->Error()));
        device_ = sim_->Device();
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("mbpoll")).isEmpty()) {
            QSKIP("mbpoll is not installed (apt-get install mbpoll)");
        }
    }
    void init() { StartSim(); }
    void cleanup() { sim_.reset(); }

    // Every register of the map, read by mbpoll one at a time, equals the factory value and
    // what the simulator answers us.
    void readsAgree_data() {
        QTest::addColumn<int>("reg");
        QTest::addColumn<int>("expected");
        const sim::ModuleSettings& f = sim::kFactorySettings;
        QTest::newRow("temperature") << int{dev::kRegTemperature} << int{sim::kStartTemperature};
        QTest::newRow("address") << int{dev::kRegAddress} << int{f.address};
        QTest::newRow("update time") << int{dev::kRegUpdateTime} << int{f.updateTime};
        QTest::newRow("baud code") << int{dev::kRegBaudCode} << int{f.baudCode};
        QTest::newRow("led mode") << int{dev::kRegLedMode} << int{f.ledMode};
        QTest::newRow("humidity") << int{dev::kRegHumidity} << int{sim::kStartHumidity};
        QTest::newRow("interval") << int{dev::kRegAutoSendInterval} << int{f.autoSendInterval};
        QTest::newRow("random id") << int{dev::kRegRandomId} << int{sim::RandomIdFor(7, 1)};
    }
    void readsAgree() {
        QFETCH(int, reg);
        QFETCH(int, expected);
        const MbpollResult r = Read(device_, 1, reg, 1);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(Values(r.out).value(reg, -1), expected);
        QCOMPARE(DirectRead(device_, 1, reg), std::optional<int>(expected));
    }

    // A read of consecutive registers, like the search probe's five from 0.
    void blockReadAgrees() {
        const MbpollResult r = Read(device_, 1, 0, 10);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        const QMap<int, int> v = Values(r.out);
        QCOMPARE(v.size(), 10);
        const sim::ModuleSettings& f = sim::kFactorySettings;
        const int expected[10] = {sim::kStartTemperature,
                                  f.address,
                                  f.updateTime,
                                  f.baudCode,
                                  f.tempOffset,
                                  f.humOffset,
                                  f.led,
                                  f.ledMode,
                                  f.stopBits,
                                  f.parity};
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(v.value(i), expected[i]);
        }
    }

    // mbpoll writes one register (function 06); the simulator and mbpoll read the same back.
    void writesAgree_data() {
        QTest::addColumn<int>("reg");
        QTest::addColumn<int>("value");
        QTest::newRow("temp offset -0.5") << int{dev::kRegTempOffset} << 65531;
        QTest::newRow("hum offset 12.7") << int{dev::kRegHumOffset} << 127;
        QTest::newRow("update time 300") << int{dev::kRegUpdateTime} << 300;
        QTest::newRow("interval 60") << int{dev::kRegAutoSendInterval} << 60;
        QTest::newRow("parity even") << int{dev::kRegParity} << 2;
        QTest::newRow("LED off") << int{dev::kRegLed} << 0;
    }
    void writesAgree() {
        QFETCH(int, reg);
        QFETCH(int, value);
        const MbpollResult w = Mbpoll(
            device_, 1, {"-t", "4", "-r", QString::number(reg), "--", QString::number(value)});
        QVERIFY2(w.exitCode == 0, qPrintable(w.err));
        QCOMPARE(DirectRead(device_, 1, reg), std::optional<int>(value));
        QCOMPARE(Values(Read(device_, 1, reg, 1).out).value(reg, -1), value);
    }

    // The simulator's exception replies decode in mbpoll as the standard exceptions.
    void exceptionsAgree_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("gap register 0x000A")
            << QStringList{"-t", "4", "-r", "10", "-1"} << "Illegal data address";
        QTest::newRow("input registers (fc 04)")
            << QStringList{"-t", "3", "-r", "0", "-1"} << "Illegal function";
        QTest::newRow("two values (fc 16)")
            << QStringList{"-t", "4", "-r", "4", "--", "1", "2"} << "Illegal function";
        QTest::newRow("address 0")
            << QStringList{"-t", "4", "-r", "1", "--", "0"} << "Illegal data value";
        QTest::newRow("write temperature")
            << QStringList{"-t", "4", "-r", "0", "--", "1"} << "Illegal data address";
        QTest::newRow("reset after the window")
            << QStringList{"-t", "4", "-r", "265", "--", QString::number(dev::kResetGuard)}
            << "Slave device or server failure";
    }
    void exceptionsAgree() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        if (message.startsWith(QLatin1String("Slave"))) {
            QTest::qWait(dev::kResetWindowMs + 100);
        }
        const MbpollResult r = Mbpoll(device_, 1, args);
        QVERIFY(r.exitCode != 0);
        QVERIFY2(r.err.contains(message, Qt::CaseInsensitive), qPrintable(r.err + r.out));
    }

    // Station and line settings: mbpoll is answered only at the module's address and
    // settings.
    void addressingAndLineSettings_data() {
        QTest::addColumn<int>("station");
        QTest::addColumn<int>("baud");
        QTest::addColumn<QString>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<bool>("answered");
        QTest::newRow("17 at 19200 8E2") << 17 << 19200 << "even" << 2 << true;
        QTest::newRow("16") << 16 << 19200 << "even" << 2 << false;
        QTest::newRow("9600") << 17 << 9600 << "even" << 2 << false;
        QTest::newRow("odd") << 17 << 19200 << "odd" << 2 << false;
        QTest::newRow("none") << 17 << 19200 << "none" << 2 << false;
        QTest::newRow("one stop bit") << 17 << 19200 << "even" << 1 << false;
    }
    void addressingAndLineSettings() {
        QFETCH(int, station);
        QFETCH(int, baud);
        QFETCH(QString, parity);
        QFETCH(int, stopBits);
        QFETCH(bool, answered);
        StartSim({"--address", "17", "--baud", "19200", "--parity", "even", "--stop-bits", "2"});
        const MbpollResult r = Read(device_, station, 1, 1, {baud, parity, stopBits});
        QCOMPARE(r.exitCode == 0, answered);
        if (answered) {
            QCOMPARE(Values(r.out).value(1, -1), 17);
        } else {
            QVERIFY2(r.err.contains(QStringLiteral("timed out"), Qt::CaseInsensitive),
                     qPrintable(r.err));
        }
    }

    // Restart through mbpoll, then mbpoll follows the module to its new rate.
    void restartThenNewRate() {
        QCOMPARE(Mbpoll(device_, 1, {"-t", "4", "-r", "3", "--", "7"}).exitCode, 0);  // 38400
        QCOMPARE(
            Mbpoll(device_, 1, {"-t", "4", "-r", "37", "--", QString::number(dev::kRestartGuard)})
                .exitCode,
            0);
        QVERIFY(Read(device_, 1, 3, 1).exitCode != 0);
        const MbpollResult r = Read(device_, 1, 3, 1, {38400, QStringLiteral("none"), 1});
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
        QCOMPARE(Values(r.out).value(3, -1), 7);
    }
};

QTEST_GUILESS_MAIN(TestSimMbpoll)
#include "tst_sim_mbpoll.moc"
