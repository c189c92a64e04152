// The reply side of the window on a recording serial library and virtual time: the settle
// cycle on Timer1, the CRC and length tests, every decode, and the monitor lines.
#include "commands.h"
#include "console_rig.h"
#include "modbus.h"
#include "registers.h"

#include <QComboBox>
#include <QLineEdit>
#include <QtTest>

using tvm::ByteBuffer;
using tvm::MsgIcon;
using tvm::test::Bytes;
using tvm::test::ConsoleRig;
using tvm::test::Frame;
using tvm::test::HexOf;
using tvm::test::kAppTitle;
using tvm::test::Shown;

namespace {

QString ReceiveLines(const ByteBuffer& reply) {
    return QStringLiteral("receive: \r\n") + HexOf(reply) + QStringLiteral("\r\n");
}

// The rig with the port open and the station address 1.
struct OpenRig : ConsoleRig {
    OpenRig() {
        Open();
        ui().Slaveaddr->setText(QStringLiteral("1"));
    }
};

}  // namespace

class TestReplyCycle : public QObject {
    Q_OBJECT

private slots:
    void documentedReply();
    void decode_data();
    void decode();
    void settleTime();
    void burstsPushTheTickBack();
    void twoFramesWithinSettleTime();
    void leftoverBytesSpoilTheNextReply();
    void wrongCrc_data();
    void wrongCrc();
    void exceptionReplyReadAsValue();
    void missingValueBytes_data();
    void missingValueBytes();
    void signedFieldWithoutByte4();
    void resetEcho_data();
    void resetEcho();
    void logOnlyAfterWrite();
    void codeStaysInForce();
    void cycleOff();
    void windowHandlersRunFirst();
    void monitorFlagOff();
};

// The reply quoted in the module's protocol documentation.
void TestReplyCycle::documentedReply() {
    OpenRig rig;
    rig.Press("Command8");
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    QCOMPARE(rig.Monitor(), monitor + "receive: \r\n01 03 02 00 EB F8 0B\r\n");
    QVERIFY(!rig.window->Timer1Timer()->Enabled());
}

// Columns: the Read button pressed; the two value bytes of the reply (positions 3 and 4);
// the field; what it shows afterwards.
void TestReplyCycle::decode_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("shown");
    QTest::newRow("2 temperature") << "Command8"
                                   << "00 EB"
                                   << "CH1"
                                   << "23.5";
    QTest::newRow("2 whole degrees") << "Command8"
                                     << "00 FA"
                                     << "CH1"
                                     << "25";
    QTest::newRow("2 negative") << "Command8"
                                << "FF 80"
                                << "CH1"
                                << "-12.8";
    QTest::newRow("2 sensor error") << "Command8"
                                    << "F8 00"
                                    << "CH1"
                                    << "Err";
    QTest::newRow("3 humidity") << "Command9"
                                << "02 0D"
                                << "RH"
                                << "52.5";
    QTest::newRow("3 sensor error") << "Command9"
                                    << "F8 00"
                                    << "RH"
                                    << "Err";
    QTest::newRow("31 no error test") << "Command2"
                                      << "F8 00"
                                      << "just1"
                                      << "-204.8";
    QTest::newRow("31 -0.5") << "Command2"
                             << "FF FB"
                             << "just1"
                             << "-0.5";
    QTest::newRow("30 zero") << "Command19"
                             << "00 00"
                             << "RH_OFFSET"
                             << "0";
    QTest::newRow("30 -32768") << "Command19"
                               << "80 00"
                               << "RH_OFFSET"
                               << "-3276.8";
    QTest::newRow("9 address") << "Command20"
                               << "01 2C"
                               << "fhGPRSaddr"
                               << "300";
    QTest::newRow("9 unsigned") << "Command20"
                                << "FF FF"
                                << "fhGPRSaddr"
                                << "65535";
    QTest::newRow("8 identifier") << "Command29"
                                  << "AB CD"
                                  << "random_ID"
                                  << "43981";
    QTest::newRow("32 low byte only") << "Command12"
                                      << "01 2C"
                                      << "zhsj"
                                      << "44";
    QTest::newRow("37 interval") << "Command26"
                                 << "00 3C"
                                 << "SNEDTIME"
                                 << "60";
    QTest::newRow("10 baud 9600") << "Command7"
                                  << "00 05"
                                  << "bt"
                                  << "item 5";
    QTest::newRow("10 43000 guarded") << "Command7"
                                      << "00 08"
                                      << "bt"
                                      << "item 5";
    QTest::newRow("10 beyond the list") << "Command7"
                                        << "00 0C"
                                        << "bt"
                                        << "item -1";
    QTest::newRow("10 high byte not read") << "Command7"
                                           << "01 02"
                                           << "bt"
                                           << "item 2";
    QTest::newRow("50 stop bits") << "Command65"
                                  << "00 01"
                                  << "usart_stop"
                                  << "item 1";
    QTest::newRow("51 parity") << "Command55"
                               << "00 02"
                               << "usart_PS"
                               << "item 2";
    QTest::newRow("51 beyond the list") << "Command55"
                                        << "00 03"
                                        << "usart_PS"
                                        << "item -1";
    QTest::newRow("34 flash mode") << "Command11"
                                   << "00 02"
                                   << "LEDMS"
                                   << "item 2";
    QTest::newRow("36 protocol") << "Command28"
                                 << "00 01"
                                 << "protocol"
                                 << "item 1";
    QTest::newRow("36 beyond the list") << "Command28"
                                        << "00 02"
                                        << "protocol"
                                        << "item -1";
    QTest::newRow("33 LED on") << "Command15"
                               << "00 01"
                               << "LEDEN"
                               << "colour #ff0000";
    QTest::newRow("33 LED off") << "Command15"
                                << "00 00"
                                << "LEDEN"
                                << "colour #000000";
    QTest::newRow("35 state 2") << "Command30"
                                << "00 02"
                                << "autosenden"
                                << "colour #fe0100";
}

void TestReplyCycle::decode() {
    QFETCH(QString, button);
    QFETCH(QString, value);
    QFETCH(QString, field);
    QFETCH(QString, shown);

    OpenRig rig;
    rig.Press(button.toLatin1().constData());
    const ByteBuffer reply = Frame("01 03 02 " + value);
    const QString monitor = rig.Monitor();
    rig.Answer(reply);
    QCOMPARE(Shown(rig.window->findChild<QWidget*>(field)), shown);
    QCOMPARE(rig.Monitor(), monitor + ReceiveLines(reply));
    QVERIFY(rig.boxes.shown.isEmpty());
}

// A reply is decoded when Timer1 runs out, 300 ms after the burst's OnComm.
void TestReplyCycle::settleTime() {
    OpenRig rig;
    rig.Press("Command8");
    bool burstEnded = false;
    QObject::connect(rig.window->Comm(), &tvm::cComm::OnComm, rig.window.get(),
                     [&burstEnded] { burstEnded = true; });
    rig.lib.QueueRead(ConsoleRig::kPort, Bytes("010302 00EB F80B"));
    for (int step = 0; step < 500 && !burstEnded; ++step) {
        rig.clock.Advance(1);
    }
    QVERIFY(burstEnded);
    QVERIFY(rig.window->Timer1Timer()->Enabled());
    rig.clock.Advance(299);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    rig.clock.Advance(1);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    QVERIFY(!rig.window->Timer1Timer()->Enabled());
}

// A frame that arrives in two bursts 200 ms apart is taken whole: the second burst's OnComm
// starts the settle time afresh.
void TestReplyCycle::burstsPushTheTickBack() {
    OpenRig rig;
    rig.Press("Command8");
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("010302"), 200);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    rig.Answer(Bytes("00EBF80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    QCOMPARE(rig.Monitor(), monitor + "receive: \r\n01 03 02 00 EB F8 0B\r\n");
}

void TestReplyCycle::twoFramesWithinSettleTime() {
    OpenRig rig;
    rig.Press("Command8");
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("010302 00EB F80B"), 200);
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    QCOMPARE(rig.Monitor(), monitor);
}

// Bytes that no decode took (the cycle was off) are taken with the next reply, which then
// fails the CRC test; the reply after that is clean again.
void TestReplyCycle::leftoverBytesSpoilTheNextReply() {
    OpenRig rig;
    rig.window->PendingCode = tvm::commands::kCycleOff;
    rig.Answer(Bytes("0103"));
    QCOMPARE(rig.window->Comm()->DataLen(), 2);
    rig.Press("Command8");
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    QCOMPARE(rig.Monitor(), monitor);
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
}

void TestReplyCycle::wrongCrc_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("shown");
    QTest::newRow("2") << "Command8"
                       << "CH1"
                       << " ";
    QTest::newRow("9") << "Command20"
                       << "fhGPRSaddr"
                       << " ";
    QTest::newRow("10") << "Command7"
                        << "bt"
                        << "item -1";
    QTest::newRow("7") << "Command61"
                       << ""
                       << "";
    QTest::newRow("0") << "Command13"
                       << "CH1"
                       << "";
}

void TestReplyCycle::wrongCrc() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, shown);

    OpenRig rig;
    rig.Press(button.toLatin1().constData());
    const QString monitor = rig.Monitor();
    ByteBuffer reply = Frame(QStringLiteral("01 03 02 00 01"));
    reply.back() ^= 0x01;
    rig.Answer(reply);
    rig.Answer(Bytes("01"));    // one byte: fails the length test
    rig.Answer(Bytes("0103"));  // two bytes: fail the CRC test
    QCOMPARE(Shown(rig.window->findChild<QWidget*>(field)), shown);
    QCOMPARE(rig.Monitor(), monitor);
    QVERIFY(rig.boxes.shown.isEmpty());
}

// An exception reply passes the CRC test and is decoded like a value reply: its CRC bytes
// stand where the value would be. 01 83 02 C0 F1 is the Modbus "illegal data address"
// exception of station 1 as given in the protocol documentation.
void TestReplyCycle::exceptionReplyReadAsValue() {
    OpenRig rig;
    rig.Press("Command8");
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("018302C0F1"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("-1614.3"));  // 0xC0F1 = -16143
    QCOMPARE(rig.Monitor(), monitor + "receive: \r\n01 83 02 C0 F1\r\n");
}

// A reply that passes the CRC test but lacks byte 4: the field stays as the Read button left
// it; the log line is written all the same.
void TestReplyCycle::missingValueBytes_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("shown");
    QTest::newRow("2") << "Command8"
                       << "CH1"
                       << " ";
    QTest::newRow("31") << "Command2"
                        << "just1"
                        << " ";
    QTest::newRow("9") << "Command20"
                       << "fhGPRSaddr"
                       << " ";
    QTest::newRow("32") << "Command12"
                        << "zhsj"
                        << " ";
    QTest::newRow("10") << "Command7"
                        << "bt"
                        << "item -1";
    QTest::newRow("36") << "Command28"
                        << "protocol"
                        << "item -1";
}

void TestReplyCycle::missingValueBytes() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, shown);

    OpenRig rig;
    rig.Press(button.toLatin1().constData());
    const QString monitor = rig.Monitor();
    for (const char* request : {"01", "01 03"}) {  // 3 and 4 bytes with their CRC
        const ByteBuffer reply = Frame(QString::fromLatin1(request));
        rig.Answer(reply);
        QCOMPARE(Shown(rig.window->findChild<QWidget*>(field)), shown);
        QVERIFY(rig.Monitor().endsWith(ReceiveLines(reply)));
    }
    QVERIFY(rig.Monitor().size() > monitor.size());
}

// The field stays blank rather than showing a value an earlier reply left for another field.
void TestReplyCycle::signedFieldWithoutByte4() {
    OpenRig rig;
    rig.Press("Command2");
    rig.Answer(Frame(QStringLiteral("01 03 02 FF FB")));
    QCOMPARE(rig.ui().just1->text(), QStringLiteral("-0.5"));
    rig.Press("Command8");
    rig.Answer(Frame(QStringLiteral("01 03")));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    QCOMPARE(rig.ui().just1->text(), QStringLiteral("-0.5"));
}

void TestReplyCycle::resetEcho_data() {
    QTest::addColumn<QString>("echo");
    QTest::addColumn<bool>("success");
    const QString guard = QString::asprintf("%02X %02X", tvm::device::kResetGuard >> 8,
                                            tvm::device::kResetGuard & 0xFF);
    const QString swapped = QString::asprintf("%02X %02X", tvm::device::kResetGuard & 0xFF,
                                              tvm::device::kResetGuard >> 8);
    QTest::newRow("guard echoed") << "01 06 01 09 " + guard << true;
    QTest::newRow("other value") << "01 06 01 09 " + swapped << false;
    QTest::newRow("too short for byte 5") << QStringLiteral("01 86 02") << false;
}

void TestReplyCycle::resetEcho() {
    QFETCH(QString, echo);
    QFETCH(bool, success);

    OpenRig rig;
    rig.Press("Command61");
    QCOMPARE(rig.window->PendingCode, 7);
    const ByteBuffer reply = Frame(echo);
    QString monitorWhileShown;
    rig.boxes.onShow = [&] { monitorWhileShown = rig.Monitor(); };
    const QString monitor = rig.Monitor();
    rig.Answer(reply);
    if (success) {
        QCOMPARE(rig.boxes.shown.size(), 1);
        QCOMPARE(rig.boxes.shown[0].text, QStringLiteral("Reset successful"));
        QCOMPARE(rig.boxes.shown[0].title, kAppTitle);
        QCOMPARE(rig.boxes.shown[0].icon, MsgIcon::None);
        QCOMPARE(monitorWhileShown, monitor);  // the log line comes after the box
    } else {
        QVERIFY(rig.boxes.shown.isEmpty());
    }
    QCOMPARE(rig.Monitor(), monitor + ReceiveLines(reply));
}

// After a write PendingCode is 0: a valid reply changes no field and is only logged.
void TestReplyCycle::logOnlyAfterWrite() {
    OpenRig rig;
    rig.ui().zhsj->setText(QStringLiteral("300"));
    rig.ui().CH1->setText(QStringLiteral("19.5"));
    rig.Press("Command16");
    QCOMPARE(rig.window->PendingCode, 0);
    const QString monitor = rig.Monitor();
    const ByteBuffer reply = Frame(QStringLiteral("01 03 02 00 EB"));
    rig.Answer(reply);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("19.5"));
    QCOMPARE(rig.ui().zhsj->text(), QStringLiteral("300"));
    QCOMPARE(rig.Monitor(), monitor + ReceiveLines(reply));
}

// Nothing resets PendingCode: a later frame is decoded into the same field.
void TestReplyCycle::codeStaysInForce() {
    OpenRig rig;
    rig.Press("Command8");
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    rig.Answer(Frame(QStringLiteral("01 03 02 FF FB")));
    QCOMPARE(rig.window->PendingCode, 2);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("-0.5"));
}

// PendingCode -1: OnComm leaves Timer1 alone, and a tick only stops it; no byte is taken.
void TestReplyCycle::cycleOff() {
    OpenRig rig;
    rig.ui().CH1->setText(QStringLiteral("19.5"));
    rig.window->PendingCode = tvm::commands::kCycleOff;
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("010302 00EB F80B"));
    QVERIFY(!rig.window->Timer1Timer()->Enabled());
    QCOMPARE(rig.window->Comm()->DataLen(), 7);

    rig.window->Timer1Timer()->Start();
    rig.clock.Advance(300);
    QVERIFY(!rig.window->Timer1Timer()->Enabled());
    QCOMPARE(rig.window->Comm()->DataLen(), 7);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("19.5"));
    QCOMPARE(rig.Monitor(), monitor);
}

// Handlers connected after the window's (as the search's are) see Timer1 already restarted
// on OnComm and already stopped on its tick.
void TestReplyCycle::windowHandlersRunFirst() {
    OpenRig rig;
    QList<bool> onComm;
    QList<bool> onTick;
    tvm::GuiTimer* timer1 = rig.window->Timer1Timer();
    QObject::connect(rig.window->Comm(), &tvm::cComm::OnComm, rig.window.get(),
                     [&] { onComm.append(timer1->Enabled()); });
    QObject::connect(timer1, &tvm::GuiTimer::Tick, rig.window.get(),
                     [&] { onTick.append(timer1->Enabled()); });
    rig.Press("Command8");
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(onComm, QList<bool>{true});
    QCOMPARE(onTick, QList<bool>{false});
}

void TestReplyCycle::monitorFlagOff() {
    OpenRig rig;
    rig.Press("Command8");
    rig.window->AllowMonitor = false;
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    QCOMPARE(rig.Monitor(), monitor);
}

QTEST_MAIN(TestReplyCycle)
#include "tst_reply_cycle.moc"
