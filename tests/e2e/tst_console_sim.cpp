// End to end: the real console window on the real serial layer and real timers, against the
// simulated module (tvm84h-sim) on pseudo-terminals published in a private port directory.
// Offscreen; no hardware, no real port and no user settings are touched.
#include "byte_text.h"
#include "filled_circle.h"
#include "frm_main.h"
#include "modbus.h"
#include "module_defaults.h"
#include "pty_pair.h"
#include "pty_window_rig.h"
#include "registers.h"
#include "sim_harness.h"
#include "ui_frm_main.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using tvm::ByteBuffer;
using tvm::test::Frame;
using tvm::test::HexOf;
using tvm::test::PcLine;
using tvm::test::SimProcess;
namespace dev = tvm::device;
namespace sim = tvm::sim;

namespace {

// The console as the operator runs it, on the ports of one port directory.
class Console : public tvm::test::PtyWindowRig {
public:
    explicit Console(const QString& portDir) : PtyWindowRig(portDir) { Load(); }

    // Selects the port and the rate in the window's lists and presses "open".
    bool Open(const QString& port, const QString& baud) {
        ui().ComboPort->setCurrentIndex(ui().ComboPort->findText(port));
        ui().Combt->setCurrentIndex(ui().Combt->findText(baud));
        if (ui().ComboPort->currentText() != port || ui().Combt->currentText() != baud) {
            return false;
        }
        ui().cmdOpenPort->click();
        return window->Comm()->PortOpen();
    }
    void Close() { ui().cmdClosePort->click(); }

    int Replies() const { return window->MonitorText().count(QStringLiteral("receive: ")); }
    QString LastReply() const {
        const QString text = window->MonitorText();
        const auto at = text.lastIndexOf(QStringLiteral("receive: \r\n"));
        return at < 0 ? QString() : text.mid(at + 11).section(QStringLiteral("\r\n"), 0, 0);
    }

    // Presses a button (hidden ones too) and waits until one more reply has been decoded and
    // logged. False when none comes within timeoutMs.
    bool Exchange(const char* buttonName, int timeoutMs = 4000) {
        auto* button = window->findChild<QAbstractButton*>(QLatin1String(buttonName));
        if (button == nullptr) {
            return false;
        }
        const int before = Replies();
        button->click();
        return QTest::qWaitFor([&] { return Replies() > before; }, timeoutMs);
    }
    bool SetAndExchange(QLineEdit* field, const QString& text, const char* buttonName) {
        field->setText(text);
        return Exchange(buttonName);
    }
};

}  // namespace

class TestConsoleSim : public QObject {
    Q_OBJECT

private:
    QTemporaryDir ports_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<Console> console_;

    QString FieldText(const QString& name) {
        if (auto* edit = console_->window->findChild<QLineEdit*>(name)) {
            return edit->text();
        }
        if (auto* list = console_->window->findChild<QComboBox*>(name)) {
            return list->currentIndex() < 0 ? QStringLiteral("<none>") : list->currentText();
        }
        if (auto* circle = console_->window->findChild<tvm::FilledCircle*>(name)) {
            return circle->FillColor().name();
        }
        return QStringLiteral("<no field %1>").arg(name);
    }

private slots:
    void initTestCase() {
        sim_ = std::make_unique<SimProcess>(
            QStringList{"--port-dir", ports_.path(), "--com", "1", "--no-drift", "--seed", "7"});
        QVERIFY2(sim_->Start(), qPrintable(sim_->Error()));
        console_ = std::make_unique<Console>(ports_.path());
        QVERIFY(console_->boxes.shown.isEmpty());  // COM1 was found
        QVERIFY(console_->Open(QStringLiteral("COM1"), QStringLiteral("9600")));
        // The window starts at station 0, which the module answers.
        QCOMPARE(console_->ui().Slaveaddr->text(), QStringLiteral("0"));
    }
    void cleanupTestCase() {
        console_.reset();
        sim_.reset();
    }

    // Every Read button, the hidden ones included, against the module's factory state.
    void readEveryRegister_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");
        const sim::ModuleSettings& f = sim::kFactorySettings;
        QTest::newRow("temperature") << "Command8"
                                     << "CH1"
                                     << "23.5";
        QTest::newRow("humidity") << "Command9"
                                  << "RH"
                                  << "56.2";
        QTest::newRow("temp offset") << "Command2"
                                     << "just1"
                                     << "0";
        QTest::newRow("hum offset") << "Command19"
                                    << "RH_OFFSET"
                                    << "0";
        QTest::newRow("address") << "Command20"
                                 << "fhGPRSaddr" << QString::number(f.address);
        QTest::newRow("update time") << "Command12"
                                     << "zhsj" << QString::number(f.updateTime);
        QTest::newRow("interval") << "Command26"
                                  << "SNEDTIME" << QString::number(f.autoSendInterval);
        QTest::newRow("random id") << "Command29"
                                   << "random_ID" << QString::number(sim::RandomIdFor(7, 1));
        QTest::newRow("baud rate") << "Command7"
                                   << "bt"
                                   << "9600";
        QTest::newRow("stop bits") << "Command65"
                                   << "usart_stop"
                                   << "1.0";
        QTest::newRow("parity") << "Command55"
                                << "usart_PS"
                                << "NONE";
        // Hidden groups.
        QTest::newRow("LED on: red") << "Command15"
                                     << "LEDEN"
                                     << "#ff0000";
        QTest::newRow("LED mode 1") << "Command11"
                                    << "LEDMS" << QStringLiteral("模式1");
        QTest::newRow("auto send off: black") << "Command30"
                                              << "autosenden"
                                              << "#000000";
        QTest::newRow("protocol 1") << "Command28"
                                    << "protocol" << QStringLiteral("协议1");
    }
    void readEveryRegister() {
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        QVERIFY2(console_->Exchange(qPrintable(button)), "no reply");
        QCOMPARE(FieldText(field), expected);
    }

    // Writes through the SET buttons, read back through the Read buttons.
    void writeAndReadBack_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("setButton");
        QTest::addColumn<QString>("readButton");
        QTest::addColumn<QString>("readBack");
        QTest::newRow("temp offset -0.5") << "just1"
                                          << "-0.5"
                                          << "Command3"
                                          << "Command2"
                                          << "-0.5";
        QTest::newRow("hum offset 1.2") << "RH_OFFSET"
                                        << "1.2"
                                        << "Command18"
                                        << "Command19"
                                        << "1.2";
        QTest::newRow("update time 120") << "zhsj"
                                         << "120"
                                         << "Command16"
                                         << "Command12"
                                         << "120";
        QTest::newRow("interval 60") << "SNEDTIME"
                                     << "60"
                                     << "Command27"
                                     << "Command26"
                                     << "60";
        QTest::newRow("address 5") << "fhGPRSaddr"
                                   << "5"
                                   << "Command21"
                                   << "Command20"
                                   << "5";
    }
    void writeAndReadBack() {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, setButton);
        QFETCH(QString, readButton);
        QFETCH(QString, readBack);
        auto* edit = console_->window->findChild<QLineEdit*>(field);
        QVERIFY(edit);
        QVERIFY2(console_->SetAndExchange(edit, value, qPrintable(setButton)), "no echo");
        edit->setText(QStringLiteral("x"));
        QVERIFY2(console_->Exchange(qPrintable(readButton)), "no reply");
        QCOMPARE(edit->text(), readBack);
    }

    // The offsets written above apply to the live readings.
    void offsetsApplyToLiveReadings() {
        QVERIFY(console_->Exchange("Command8"));
        QCOMPARE(console_->ui().CH1->text(), QStringLiteral("23"));
        QVERIFY(console_->Exchange("Command9"));
        QCOMPARE(console_->ui().RH->text(), QStringLiteral("57.4"));
    }

    // The module at address 5 answers station 5 and 0, not its old address 1.
    void stationAddressing() {
        console_->ui().Slaveaddr->setText(QStringLiteral("5"));
        QVERIFY(console_->Exchange("Command20"));
        QCOMPARE(console_->ui().fhGPRSaddr->text(), QStringLiteral("5"));
        console_->ui().Slaveaddr->setText(QStringLiteral("1"));
        QVERIFY(!console_->Exchange("Command20", 1500));
        QCOMPARE(console_->ui().fhGPRSaddr->text(), QStringLiteral(" "));
        console_->ui().Slaveaddr->setText(QStringLiteral("0"));
    }

    // Restart, then the reset within 2 s: "Reset successful", and address 1 again.
    void resetInsideTheWindow() {
        QVERIFY2(console_->Exchange("Command38"), "no restart echo");
        QCOMPARE(console_->LastReply(),
                 HexOf(Frame(QStringLiteral("00 06 00 25 %1 %2")
                                 .arg(dev::kRestartGuard >> 8, 2, 16, QLatin1Char('0'))
                                 .arg(dev::kRestartGuard & 0xFF, 2, 16, QLatin1Char('0'))
                                 .toLatin1()
                                 .constData())));
        console_->boxes.shown.clear();
        QVERIFY2(console_->Exchange("Command61"), "no reset echo");
        QCOMPARE(console_->boxes.Texts(), QStringList{QStringLiteral("Reset successful")});
        QVERIFY(console_->Exchange("Command20"));
        QCOMPARE(console_->ui().fhGPRSaddr->text(), QStringLiteral("1"));
    }

    // More than 2 s after the restart the module refuses the reset (exception 04): the
    // console logs the reply and shows no message.
    void resetOutsideTheWindow() {
        QTest::qWait(dev::kResetWindowMs + 200);
        console_->boxes.shown.clear();
        QVERIFY2(console_->Exchange("Command61"), "no reply");
        QCOMPARE(console_->LastReply(), HexOf(Frame("00 86 04")));
        QVERIFY(console_->boxes.shown.isEmpty());
    }

    // The sensor fault, switched on through the simulator's own register while the console
    // has the port closed: both live readings show "Err".
    void sensorErrorShowsErr() {
        console_->Close();
        {
            auto pc = PcLine::Open(sim_->Link(), 9600);
            QVERIFY2(pc, qPrintable(PcLine::LastError()));
            const QString request =
                QStringLiteral("01 06 %1 00 01")
                    .arg(QStringLiteral("%1 %2")
                             .arg(sim::kRegSimSensorFault >> 8, 2, 16, QLatin1Char('0'))
                             .arg(sim::kRegSimSensorFault & 0xFF, 2, 16, QLatin1Char('0')));
            const ByteBuffer frame = Frame(request.toLatin1().constData());
            QCOMPARE(HexOf(pc->Transact(frame)), HexOf(frame));
        }
        QVERIFY(console_->Open(QStringLiteral("COM1"), QStringLiteral("9600")));
        QVERIFY(console_->Exchange("Command8"));
        QCOMPARE(console_->ui().CH1->text(), QStringLiteral("Err"));
        QVERIFY(console_->Exchange("Command9"));
        QCOMPARE(console_->ui().RH->text(), QStringLiteral("Err"));
    }

    // A module at 19200 8E2: the console is answered only with the same settings, also when
    // it opens the port a second time with them (the terminal keeps the settings between
    // opens).
    void lineSettingsMustMatch_data() {
        QTest::addColumn<QStringList>("opens");  // "rate parity stop" per open, in order
        QTest::addColumn<QList<bool>>("answered");
        QTest::newRow("8E2 twice")
            << QStringList{"19200 Even 2", "19200 Even 2"} << QList<bool>{true, true};
        QTest::newRow("then none")
            << QStringList{"19200 Even 2", "19200 None 2"} << QList<bool>{true, false};
        QTest::newRow("odd") << QStringList{"19200 Odd 2"} << QList<bool>{false};
        QTest::newRow("one stop bit") << QStringList{"19200 Even 1"} << QList<bool>{false};
        QTest::newRow("9600") << QStringList{"9600 Even 2"} << QList<bool>{false};
    }
    void lineSettingsMustMatch() {
        QFETCH(QStringList, opens);
        QFETCH(QList<bool>, answered);
        QTemporaryDir dir;
        SimProcess module({"--port-dir", dir.path(), "--com", "2", "--baud", "19200", "--parity",
                           "even", "--stop-bits", "2", "--no-drift"});
        QVERIFY2(module.Start(), qPrintable(module.Error()));
        Console console(dir.path());
        for (int i = 0; i < opens.size(); ++i) {
            const QStringList s = opens[i].split(QLatin1Char(' '));
            console.ui().Parity->setCurrentIndex(console.ui().Parity->findText(s[1]));
            console.ui().StopBit->setCurrentIndex(console.ui().StopBit->findText(s[2]));
            QVERIFY2(console.Open(QStringLiteral("COM2"), s[0]), qPrintable(opens[i]));
            QCOMPARE(console.Exchange("Command20", answered[i] ? 4000 : 1500), answered[i]);
            console.Close();
        }
    }

    // The hidden automatic search finds the module on COM3 at 19200 while COM1 is a port
    // that never answers.
    void searchFindsTheModule() {
        console_.reset();  // lets go of COM1 of the shared module
        QTemporaryDir dir;
        tvm::test::PtyPair silent;
        QVERIFY(silent.ok());
        QVERIFY(!silent.Publish(dir.path().toStdString(), 1).empty());
        SimProcess module(
            {"--port-dir", dir.path(), "--com", "3", "--baud", "19200", "--no-drift"});
        QVERIFY2(module.Start(), qPrintable(module.Error()));

        Console console(dir.path());
        QCOMPARE(console.ui().ComboPort->count(), 2);  // COM1 and COM3
        console.ui().Command1->click();
        QVERIFY(!console.ui().Command1->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return console.ui().Command1->isEnabled(); }, 60000));

        const QString log = console.window->MonitorText();
        QVERIFY2(log.contains(QStringLiteral("完成检测: COM-1, 波特率 = 19200, 通讯超时")),
                 qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("完成检测: COM-3, 波特率 = 9600, 通讯超时")));
        QVERIFY(log.contains(QStringLiteral("完成检测: COM-3, 波特率 = 19200, 通讯正常")));
        QVERIFY(log.contains(QStringLiteral("receive: \r\n    00 03 0A 00 EB 00 01 00 01 00 06")));
        QVERIFY(log.endsWith(QStringLiteral("检测完成!\r\n")));
        QCOMPARE(console.ui().ComboPort->currentText(), QStringLiteral("COM3"));
        QCOMPARE(console.ui().Combt->currentText(), QStringLiteral("19200"));

        // The operator then opens the port the search chose and talks to the module.
        QVERIFY(
            console.Open(console.ui().ComboPort->currentText(), console.ui().Combt->currentText()));
        QVERIFY(console.Exchange("Command8"));
        QCOMPARE(console.ui().CH1->text(), QStringLiteral("23.5"));
    }
};

QTEST_MAIN(TestConsoleSim)
#include "tst_console_sim.moc"
