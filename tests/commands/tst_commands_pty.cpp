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

using tvm::ByteBuffer;
using tvm::test::Bytes;
using tvm::test::HexOf;
using tvm::test::PtyPair;

class TestCommandsPty : public QObject {
    Q_OBJECT

private slots:
    void readTemperatureAtStation1();
};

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
