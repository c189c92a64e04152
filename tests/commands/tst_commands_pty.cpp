// End to end with real timers and the real serial layer: the window opens a pseudo-terminal
// published as COM1 in a private port directory, the test plays the module on the master
// side. No hardware, no real port, no user settings are touched.
#include "byte_text.h"
#include "pty_pair.h"
#include "pty_window_rig.h"
#include "ui_frm_main.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using tvm::ByteBuffer;
using tvm::test::Bytes;
using tvm::test::HexOf;
using tvm::test::PtyPair;

class TestCommandsPty : public QObject {
    Q_OBJECT

private slots:
    void readTemperatureAtStation1();
    void badModuleOnTheLine();
};

namespace {

// The window on COM1 at 9600 8N1, station 1, the test playing the module on the other end.
struct OpenWindow {
    QTemporaryDir ports;
    PtyPair pty;
    std::unique_ptr<tvm::test::PtyWindowRig> rig;
    tvm::frmMain* window = nullptr;

    bool Open() {
        if (!pty.ok() || pty.Publish(ports.path().toStdString(), 1).empty()) {
            return false;
        }
        rig = std::make_unique<tvm::test::PtyWindowRig>(ports.path());
        window = &rig->Load();
        window->ui().ComboPort->setCurrentIndex(0);
        window->ui().Combt->setCurrentIndex(5);
        QTest::mouseClick(window->ui().cmdOpenPort, Qt::LeftButton);
        pty.Drain();
        window->ui().Slaveaddr->setText(QStringLiteral("1"));
        return window->Comm()->PortOpen();
    }
};

}  // namespace

// A module that answers badly, on real timers: an adapter echo followed by another
// station's reply, an exception, and silence. No field is filled with any of it and each
// case is named in the monitor.
void TestCommandsPty::badModuleOnTheLine() {
    OpenWindow w;
    QVERIFY(w.Open());
    tvm::frmMain& window = *w.window;

    QTest::mouseClick(window.ui().Command8, Qt::LeftButton);
    const ByteBuffer request = w.pty.Read(8, 2000);
    ByteBuffer burst = request;  // the adapter's echo
    const ByteBuffer station2 = Bytes("020302 00EB BC0B");
    burst.insert(burst.end(), station2.begin(), station2.end());
    QVERIFY(w.pty.Write(burst));
    QTRY_VERIFY_WITH_TIMEOUT(window.MonitorText().contains(QStringLiteral("ignored: ")), 5000);
    QVERIFY(window.MonitorText().contains(QStringLiteral("ignored: ") + HexOf(burst) +
                                          " (reply from station 2, expected station 1)"));
    QTRY_VERIFY_WITH_TIMEOUT(window.MonitorText().endsWith(QStringLiteral(
                                 "no reply from station 1 (check port, baud rate, parity and "
                                 "station)\r\n")),
                             5000);
    QCOMPARE(window.ui().CH1->text(), QStringLiteral(" "));

    // The press goes out once the line has been quiet for the guard after the give-up.
    QTest::mouseClick(window.ui().Command9, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        window.MonitorText().endsWith(QStringLiteral("sending:01 03 00 0B 00 01 F5 C8\r\n")), 6000);
    QCOMPARE(HexOf(w.pty.Read(8, 2000)), QStringLiteral("01 03 00 0B 00 01 F5 C8"));
    QVERIFY(w.pty.Write(Bytes("018302C0F1")));
    QTRY_VERIFY_WITH_TIMEOUT(
        window.MonitorText().endsWith(QStringLiteral("receive: \r\n01 83 02 C0 F1\r\n"
                                                     "exception 02: illegal data address\r\n")),
        5000);
    QCOMPARE(window.ui().RH->text(), QStringLiteral(" "));
}

void TestCommandsPty::readTemperatureAtStation1() {
    QTemporaryDir ports;
    PtyPair pty;
    QVERIFY(pty.ok());
    QVERIFY(!pty.Publish(ports.path().toStdString(), 1).empty());

    tvm::test::PtyWindowRig rig(ports.path());
    tvm::frmMain& window = rig.Load();
    QVERIFY(rig.boxes.shown.isEmpty());  // COM1 was found

    // Open COM1 at 9600 bit/s through the window's own controls.
    QCOMPARE(window.ui().ComboPort->count(), 1);
    QCOMPARE(window.ui().ComboPort->itemText(0), QStringLiteral("COM1"));
    window.ui().ComboPort->setCurrentIndex(0);
    window.ui().Combt->setCurrentIndex(5);
    QTest::mouseClick(window.ui().cmdOpenPort, Qt::LeftButton);
    QVERIFY(window.Comm()->PortOpen());
    QCOMPARE(pty.Line().baud, 9600L);
    pty.Drain();

    window.ui().Slaveaddr->setText(QStringLiteral("1"));
    QTest::mouseClick(window.ui().Command8, Qt::LeftButton);
    QCOMPARE(window.ui().CH1->text(), QStringLiteral(" "));

    // The module: the request as quoted in its protocol documentation, then its answer.
    const ByteBuffer request = pty.Read(8, 2000);
    QCOMPARE(HexOf(request), QStringLiteral("01 03 00 00 00 01 84 0A"));
    QVERIFY(pty.Write(Bytes("010302 00EB F80B")));

    QTRY_COMPARE_WITH_TIMEOUT(window.ui().CH1->text(), QStringLiteral("23.5"), 5000);
    QVERIFY(
        window.MonitorText().endsWith(QStringLiteral("sending:01 03 00 00 00 01 84 0A\r\n"
                                                     "receive: \r\n01 03 02 00 EB F8 0B\r\n")));
    QVERIFY(!window.Timer1Timer()->Enabled());
    QVERIFY(rig.boxes.shown.isEmpty());
}

QTEST_MAIN(TestCommandsPty)
#include "tst_commands_pty.moc"
