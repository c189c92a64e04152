// tvm84h bridge end to end, with real timers and sockets on loopback: the console's window
// and the tool read a module behind the simulator's Modbus TCP listener through COM7 of a
// private port directory; the simulator is stopped (reads get no reply, COM7 stays) and
// started again on the same port (the bridge connects again and the window reads again);
// SIGTERM ends the bridge and removes COM7. Run under Xvfb when it is installed.
#include "frm_main.h"
#include "program_run.h"
#include "pty_window_rig.h"
#include "sim_harness.h"
#include "ui_frm_main.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>

using tvm::test::RunProgram;
using tvm::test::SimProcess;

namespace {

// The bridge program, with what it said on standard error so far.
class BridgeProcess {
public:
    BridgeProcess(const QString& portDir, const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TVM84H_PORT_DIR"), portDir);
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(TVM84H_PROGRAM), QStringList{"bridge"} + args);
    }
    ~BridgeProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    QString Err() {
        err += QString::fromUtf8(process.readAllStandardError());
        return err;
    }
    // Waits until the bridge has said text count times.
    bool WaitFor(const QString& text, int count = 1, int timeoutMs = 10000) {
        return QTest::qWaitFor([&] { return Err().count(text) >= count; }, timeoutMs);
    }
    QProcess process;
    QString err;
};

class Console : public tvm::test::PtyWindowRig {
public:
    explicit Console(const QString& portDir) : PtyWindowRig(portDir) { Load(); }
    int Replies() const { return window->MonitorText().count(QStringLiteral("receive: ")); }
    // Presses the temperature's Read and waits for its reply to be logged.
    bool ReadTemperature(int timeoutMs = 4000) {
        const int before = Replies();
        window->findChild<QAbstractButton*>(QStringLiteral("Command8"))->click();
        return QTest::qWaitFor([&] { return Replies() > before; }, timeoutMs);
    }
};

}  // namespace

class TestBridgeSim : public QObject {
    Q_OBJECT
private slots:
    void refused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("why");
        QTest::newRow("no gateway") << QStringList{"--com", "7"} << 2 << "GATEWAY is required";
        QTest::newRow("no --com") << QStringList{"tcp://127.0.0.1:1502"} << 2 << "--com";
        QTest::newRow("not a gateway") << QStringList{"--com", "7", "/dev/ttyUSB0"} << 2
                                       << "tcp://HOST:PORT";
        QTest::newRow("COM1 in use") << QStringList{"--com", "1", "tcp://127.0.0.1:1502"} << 3
                                     << "COM1 is in use";
    }
    void refused() {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, why);
        QTemporaryDir ports;
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), ports.filePath(QStringLiteral("COM1"))));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TVM84H_PORT_DIR"), ports.path());
        const auto r = RunProgram(QStringLiteral(TVM84H_PROGRAM), QStringList{"bridge"} + args,
                                  10000, {}, env);
        QCOMPARE(r.code, code);
        QVERIFY2(r.err.contains(why), qPrintable(r.err));
        // A refused bridge leaves the directory as it was.
        QCOMPARE(QFileInfo(ports.filePath(QStringLiteral("COM1"))).symLinkTarget(),
                 QStringLiteral("/dev/null"));
        QVERIFY(!QFileInfo::exists(ports.filePath(QStringLiteral("COM7"))));
    }

    void windowAndToolReadThroughBridgeAcrossRestart() {
        QTemporaryDir ports;
        auto sim = std::make_unique<SimProcess>(
            QStringList{"--tcp", "127.0.0.1:0", "--mbap", "--no-drift", "--address", "1"});
        QVERIFY2(sim->Start(), qPrintable(sim->Error()));
        const QString url = sim->Device();  // tcp://127.0.0.1:NNNNN
        QVERIFY2(url.startsWith(QStringLiteral("tcp://127.0.0.1:")), qPrintable(url));
        const QString port = url.section(QLatin1Char(':'), -1);

        BridgeProcess bridge(ports.path(), {"--com", "7", url});
        QVERIFY2(bridge.WaitFor(QStringLiteral("connected")), qPrintable(bridge.Err()));
        const QString link = ports.filePath(QStringLiteral("COM7"));
        QVERIFY(QFileInfo(link).symLinkTarget().startsWith(QStringLiteral("/dev/pts/")));
        QFile note(link + QStringLiteral(".gateway"));
        QVERIFY(note.open(QIODevice::ReadOnly));
        QCOMPARE(note.readAll(), url.toUtf8() + '\n');

        // The tool through COM7, as a serial port.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TVM84H_PORT_DIR"), ports.path());
        const auto read = RunProgram(QStringLiteral(TVM84H_PROGRAM),
                                     {"read", "-p", "COM7", "-s", "1", "address"}, 15000, {}, env);
        QVERIFY2(read.code == 0, qPrintable(read.out + read.err));
        QVERIFY2(read.out.contains(QLatin1String("1")), qPrintable(read.out));

        // The window through COM7.
        Console console(ports.path());
        console.ui().ComboPort->setCurrentIndex(console.ui().ComboPort->findText("COM7"));
        QCOMPARE(console.ui().ComboPort->currentText(), QStringLiteral("COM7"));
        console.ui().cmdOpenPort->click();
        QVERIFY(console.window->Comm()->PortOpen());
        console.ui().Slaveaddr->setText(QStringLiteral("1"));
        QVERIFY2(console.ReadTemperature(), qPrintable(console.window->MonitorText().right(400)));

        // The gateway goes away: COM7 stays, a read gets no reply, as on a cut cable.
        QVERIFY(sim->Stop(SIGTERM));
        sim.reset();
        QVERIFY2(bridge.WaitFor(QStringLiteral("no reply until it is back")),
                 qPrintable(bridge.Err()));
        QVERIFY(!console.ReadTemperature(1500));
        QVERIFY(QFileInfo(link).isSymLink());
        QVERIFY(console.window->Comm()->PortOpen());

        // Back on the same port: the bridge connects again and the window reads again.
        sim = std::make_unique<SimProcess>(
            QStringList{"--tcp", "127.0.0.1:" + port, "--mbap", "--no-drift", "--address", "1"});
        QVERIFY2(sim->Start(), qPrintable(sim->Error()));
        QVERIFY2(bridge.WaitFor(QStringLiteral("connected"), 2), qPrintable(bridge.Err()));
        QVERIFY2(console.ReadTemperature(), qPrintable(console.window->MonitorText().right(400)));

        // The gateway away again, the window's port closed: the tool's "no reply" on COM7
        // names the gateway behind it, not an RS-485 line.
        console.ui().cmdClosePort->click();
        QVERIFY(sim->Stop(SIGTERM));
        QVERIFY2(bridge.WaitFor(QStringLiteral("no reply until it is back"), 2),
                 qPrintable(bridge.Err()));
        // The tool's "no reply" names the gateway behind COM7, not an RS-485 line.
        const auto away = RunProgram(QStringLiteral(TVM84H_PROGRAM),
                                     {"read", "-p", "COM7", "-s", "1", "address", "-t", "200"},
                                     15000, {}, env);
        QCOMPARE(away.code, 4);
        QVERIFY2(away.err.contains(QStringLiteral("bridged to the gateway ") + url) &&
                     !away.err.contains(QStringLiteral("A and B")),
                 qPrintable(away.err));

        // SIGTERM: a clean end, the link removed.
        ::kill(static_cast<pid_t>(bridge.process.processId()), SIGTERM);
        QVERIFY(bridge.process.waitForFinished(5000));
        QCOMPARE(bridge.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(bridge.process.exitCode(), 0);
        QVERIFY(!QFileInfo(link).isSymLink());
        QVERIFY(!QFileInfo::exists(link + QStringLiteral(".gateway")));
        QVERIFY2(bridge.Err().contains(QStringLiteral("ended;")), qPrintable(bridge.Err()));
    }
};

QTEST_MAIN(TestBridgeSim)
#include "tst_bridge_sim.moc"
