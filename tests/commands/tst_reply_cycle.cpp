// The reply side of the window on a recording serial library and virtual time: the settle
// cycle on Timer1, the CRC and length tests, the check that a frame answers the request
// waiting for it, every decode, the no-reply deadline, and the monitor lines.
#include "commands.h"
#include "console_rig.h"
#include "modbus.h"
#include "registers.h"
#include "reply_check.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>

#include <map>
#include <vector>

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
    void doubleReplyInOneBurst();
    void leftoverBytesAreSkipped();
    void wrongCrc_data();
    void wrongCrc();
    void exceptionReply_data();
    void exceptionReply();
    void replyMustAnswerTheRequest_data();
    void replyMustAnswerTheRequest();
    void slowReplyFromTheEarlierStation();
    void noReply_data();
    void noReply();
    void lateReplyNeverAnswersTheNextPress_data();
    void lateReplyNeverAnswersTheNextPress();
    void twoReadsAgainstASlowModule_data();
    void twoReadsAgainstASlowModule();
    void noisyLineHoldsThePressBackForAWhileOnly();
    void settledOncePerRequest();
    void oneResetBoxForManyEchoes();
    void echoingAdapter();
    void frameThatNeverLeftIsNotLogged();
    void missingValueBytes_data();
    void missingValueBytes();
    void signedFieldWithoutByte4();
    void resetEcho_data();
    void resetEcho();
    void logOnlyAfterWrite();
    void laterFrameAnswersNothing();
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

// Two replies in one burst (a double-click on Read): the first answers, the second is
// logged as skipped.
void TestReplyCycle::doubleReplyInOneBurst() {
    OpenRig rig;
    rig.Press("Command8");
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("010302 00EB F80B"), 200);
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    QCOMPARE(rig.Monitor(), monitor +
                                "receive: \r\n01 03 02 00 EB F8 0B\r\n"
                                "skipped: 01 03 02 00 EB F8 0B\r\n");
}

// Bytes that no decode took (the cycle was off) stand before the next reply in its burst:
// they are skipped and the reply is decoded.
void TestReplyCycle::leftoverBytesAreSkipped() {
    OpenRig rig;
    rig.window->PendingCode = tvm::commands::kCycleOff;
    rig.Answer(Bytes("0103"));
    QCOMPARE(rig.window->Comm()->DataLen(), 2);
    rig.Press("Command8");
    const QString monitor = rig.Monitor();
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    QCOMPARE(rig.Monitor(),
             monitor + "skipped: 01 03\r\n" + ReceiveLines(Bytes("010302 00EB F80B")));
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

// A burst with no good CRC changes nothing and is logged as such; the request is still
// waiting, so its deadline then says that no reply came.
void TestReplyCycle::wrongCrc() {
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, shown);

    OpenRig rig;
    rig.Press(button.toLatin1().constData());
    const QString monitor = rig.Monitor();
    ByteBuffer reply = Frame(QStringLiteral("01 03 02 00 01"));
    reply.back() ^= 0x01;
    rig.Answer(reply, 600);
    rig.Answer(Bytes("01"), 600);    // one byte
    rig.Answer(Bytes("0103"), 600);  // two bytes
    QCOMPARE(Shown(rig.window->findChild<QWidget*>(field)), shown);
    QCOMPARE(rig.Monitor(), monitor + "receive (bad CRC): " + HexOf(reply) +
                                "\r\nreceive (bad CRC): 01\r\nreceive (bad CRC): 01 03\r\n");
    QVERIFY(rig.boxes.shown.isEmpty());
    rig.clock.Advance(1000);
    QVERIFY(rig.Monitor().endsWith(
        "no reply from station 1 (check port, baud rate, parity and station)\r\n"));
}

// An exception reply fills no field; the monitor names the exception after the frame.
// 01 83 02 C0 F1 is the Modbus "illegal data address" exception of station 1 as given in the
// protocol documentation; the others are built here.
void TestReplyCycle::exceptionReply_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<ByteBuffer>("reply");
    QTest::addColumn<QString>("meaning");
    QTest::newRow("documented 02")
        << "Command8" << Bytes("018302C0F1") << "exception 02: illegal data address";
    QTest::newRow("01 to a read") << "Command8" << Frame(QStringLiteral("01 83 01"))
                                  << "exception 01: illegal function";
    QTest::newRow("01 to the address read")
        << "Command20" << Frame(QStringLiteral("01 83 01")) << "exception 01: illegal function";
    QTest::newRow("04 to the reset") << "Command61" << Frame(QStringLiteral("01 86 04"))
                                     << "exception 04: server device failure";
}

void TestReplyCycle::exceptionReply() {
    QFETCH(QString, button);
    QFETCH(ByteBuffer, reply);
    QFETCH(QString, meaning);
    OpenRig rig;
    rig.ui().CH1->setText(QStringLiteral("19.5"));
    rig.Press(button.toLatin1().constData());
    const QString before = rig.ui().CH1->text();
    const QString address = rig.ui().fhGPRSaddr->text();
    const QString monitor = rig.Monitor();
    rig.Answer(reply);
    QCOMPARE(rig.ui().CH1->text(), before);
    QCOMPARE(rig.ui().fhGPRSaddr->text(), address);
    QCOMPARE(rig.Monitor(), monitor + ReceiveLines(reply) + meaning + "\r\n");
    QVERIFY(rig.boxes.shown.isEmpty());
}

// Frames with a good CRC that do not answer the request waiting: logged, then ignored with
// the reason; the field stays as the Read button left it. Columns: station typed, button,
// the burst, what the field shows afterwards, the monitor lines after "sending:".
void TestReplyCycle::replyMustAnswerTheRequest_data() {
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<ByteBuffer>("burst");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("lines");
    const ByteBuffer station2 = Frame(QStringLiteral("02 03 02 00 EB"));
    QTest::newRow("another station")
        << "1"
        << "Command8"
        << "CH1" << station2 << " "
        << ReceiveLines(station2) + "ignored: reply from station 2, expected station 1\r\n";
    QTest::newRow("any station answers the broadcast")
        << "0"
        << "Command8"
        << "CH1" << station2 << "23.5" << ReceiveLines(station2);
    // A module in automatic-sending mode: temperature and humidity, unasked.
    const ByteBuffer autoSend = Frame(QStringLiteral("01 03 04 00 EB 02 32"));
    QTest::newRow("automatic sending frame")
        << "1"
        << "Command2"
        << "just1" << autoSend << " "
        << ReceiveLines(autoSend) + "ignored: a frame of 9 bytes, expected 7\r\n";
    // Right length and CRC, wrong byte count (CRC by python3, bitwise algorithm).
    const ByteBuffer byteCount = Bytes("01 03 04 00 EB 18 0A");
    QTest::newRow("wrong byte count")
        << "1"
        << "Command8"
        << "CH1" << byteCount << " "
        << ReceiveLines(byteCount) + "ignored: byte count 04, expected 02\r\n";
    // An RS-485 adapter without echo suppression hands back our own request.
    const ByteBuffer echo = Bytes("01 03 00 00 00 01 84 0A");
    QTest::newRow("echo of the request alone")
        << "1"
        << "Command8"
        << "CH1" << echo << " " << ReceiveLines(echo) + "ignored: an echo of the request\r\n";
    ByteBuffer echoAndReply = echo;
    const ByteBuffer reply = Bytes("010302 00EB F80B");
    echoAndReply.insert(echoAndReply.end(), reply.begin(), reply.end());
    QTest::newRow("echo then reply in one burst")
        << "1"
        << "Command8"
        << "CH1" << echoAndReply << "23.5"
        << "skipped: 01 03 00 00 00 01 84 0A\r\n" + ReceiveLines(reply);
    const ByteBuffer readReply = Frame(QStringLiteral("01 03 02 00 05"));
    QTest::newRow("read reply to a write")
        << "1"
        << "Command16"
        << "zhsj" << readReply << "300"
        << ReceiveLines(readReply) + "ignored: function 03, expected 06\r\n";
    const ByteBuffer otherEcho = Frame(QStringLiteral("01 06 00 03 00 05"));
    QTest::newRow("echo of another register")
        << "1"
        << "Command16"
        << "zhsj" << otherEcho << "300"
        << ReceiveLines(otherEcho) + "ignored: an echo of register 00 03, expected 00 02\r\n";
}

void TestReplyCycle::replyMustAnswerTheRequest() {
    QFETCH(QString, station);
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(ByteBuffer, burst);
    QFETCH(QString, shown);
    QFETCH(QString, lines);
    OpenRig rig;
    rig.ui().Slaveaddr->setText(station);
    rig.ui().zhsj->setText(QStringLiteral("300"));
    rig.Press(button.toLatin1().constData());
    const QString monitor = rig.Monitor();
    rig.Answer(burst, 600);
    QCOMPARE(Shown(rig.window->findChild<QWidget*>(field)), shown);
    QCOMPARE(rig.Monitor(), monitor + lines);
}

// Read temperature at station 1, then humidity at station 2 before the first reply is in:
// the second press waits for the first to settle, so the slow temperature reply fills CH1 and
// never RH, and the monitor shows each request when it goes out.
void TestReplyCycle::slowReplyFromTheEarlierStation() {
    OpenRig rig;
    rig.Press("Command8");
    rig.clock.Advance(600);
    rig.ui().Slaveaddr->setText(QStringLiteral("2"));
    const QString before = rig.Monitor();
    rig.Press("Command9");
    QCOMPARE(rig.Monitor(), before);  // not sent yet
    QCOMPARE(HexOf(rig.TakeWritten()), QStringLiteral("01 03 00 00 00 01 84 0A"));
    rig.Answer(Bytes("010302 00EB F80B"), 600);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    QCOMPARE(rig.ui().RH->text(), QStringLiteral(" "));
    QCOMPARE(rig.Monitor(), before + ReceiveLines(Bytes("010302 00EB F80B")) +
                                QStringLiteral("sending:02 03 00 0B 00 01 F5 FB\r\n"));
    QCOMPARE(HexOf(rig.TakeWritten()), QStringLiteral("02 03 00 0B 00 01 F5 FB"));
    rig.Answer(Frame(QStringLiteral("02 03 02 02 0D")), 600);
    QCOMPARE(rig.ui().RH->text(), QStringLiteral("52.5"));
}

// A silent module: one monitor line once the deadline has passed, nothing before it.
void TestReplyCycle::noReply_data() {
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("line");
    QTest::newRow("station 1") << "1"
                               << "no reply from station 1 (check port, baud rate, parity and "
                                  "station)";
    QTest::newRow("broadcast") << "0"
                               << "no reply from any station (check port, baud rate, parity and "
                                  "station)";
}

void TestReplyCycle::noReply() {
    QFETCH(QString, station);
    QFETCH(QString, line);
    OpenRig rig;
    rig.ui().Slaveaddr->setText(station);
    rig.Press("Command8");
    const QString monitor = rig.Monitor();
    // At 9600 8N1 the request and reply take 16 ms on the wire; the grace is a second.
    rig.clock.Advance(tvm::kReplyGraceMs);
    QCOMPARE(rig.Monitor(), monitor);
    rig.clock.Advance(100);
    QCOMPARE(rig.Monitor(), monitor + line + "\r\n");
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    rig.clock.Advance(5000);
    QCOMPARE(rig.Monitor(), monitor + line + "\r\n");
}

// After a request is given up its reply may still come: the next press waits until the line
// has been quiet for twice the deadline, and a reply in that time is logged as late and fills
// nothing. Rows: the reply just after the deadline, at twice it, and none at all.
void TestReplyCycle::lateReplyNeverAnswersTheNextPress_data() {
    QTest::addColumn<int>("lateAtMs");  // after the temperature read went out; 0: never
    QTest::newRow("110 %") << 1120;
    QTest::newRow("200 %") << 2040;
    QTest::newRow("silent") << 0;
}

void TestReplyCycle::lateReplyNeverAnswersTheNextPress() {
    QFETCH(int, lateAtMs);
    OpenRig rig;
    rig.Press("Command8");
    rig.TakeWritten();
    // 9600 8N1: the deadline is 1020 ms, the guard 2040 ms.
    rig.clock.Advance(1100);
    rig.Press("Command9");  // pressed during the guard
    int at = 1100;
    if (lateAtMs > 0) {
        rig.clock.Advance(static_cast<std::uint32_t>(lateAtMs - at));
        rig.lib.QueueRead(ConsoleRig::kPort, Bytes("010302 00EB F80B"));
        at = lateAtMs;
    }
    const int quietFrom = lateAtMs > 0 ? lateAtMs + 500 : 1020;  // the late burst settles
    rig.clock.Advance(static_cast<std::uint32_t>(quietFrom + 2040 - 100 - at));
    QVERIFY(rig.TakeWritten().empty());
    rig.clock.Advance(600);
    QCOMPARE(HexOf(rig.TakeWritten()), QStringLiteral("01 03 00 0B 00 01 F5 C8"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    QCOMPARE(rig.ui().RH->text(), QStringLiteral(" "));
    if (lateAtMs > 0) {
        QVERIFY(rig.Monitor().contains(QStringLiteral(
            "late reply from station 1, ignored\r\n01 03 02 00 EB F8 0B\r\nsending:")));
    }
    rig.Answer(Frame(QStringLiteral("01 03 02 02 32")));
    QCOMPARE(rig.ui().RH->text(), QStringLiteral("56.2"));
}

// Read temperature, then Read humidity 100 ms later, against a module that answers each
// request delayMs after it went out (23.5 and 56.2) whatever the window does meanwhile: a
// field shows its own register's value or stays blank, never the other's.
void TestReplyCycle::twoReadsAgainstASlowModule_data() {
    QTest::addColumn<int>("delayMs");  // the read's deadline at 9600 8N1 is 1016 ms
    QTest::addColumn<QString>("temperature");
    QTest::addColumn<QString>("humidity");
    QTest::newRow("at once") << 5 << "23.5"
                             << "56.2";
    QTest::newRow("90 %") << 914 << "23.5"
                          << "56.2";
    QTest::newRow("just beyond") << 1030 << " "
                                 << " ";
    QTest::newRow("110 %") << 1118 << " "
                           << " ";
    QTest::newRow("200 %") << 2032 << " "
                           << " ";
}

void TestReplyCycle::twoReadsAgainstASlowModule() {
    QFETCH(int, delayMs);
    QFETCH(QString, temperature);
    QFETCH(QString, humidity);
    OpenRig rig;
    std::multimap<std::uint32_t, ByteBuffer> due;
    rig.lib.onWrite = [&](int, const ByteBuffer& bytes) {
        if (const auto request = tvm::device::DecodeRequest(bytes)) {
            const std::uint16_t value = request->reg == tvm::device::kRegTemperature ? 235 : 562;
            due.emplace(rig.clock.GetTickCount() + static_cast<std::uint32_t>(delayMs),
                        tvm::device::ReadReply(1, std::vector<std::uint16_t>{value}));
        }
    };
    const auto run = [&](int ms) {
        for (int t = 0; t < ms; t += 10) {
            rig.clock.Advance(10);
            while (!due.empty() && due.begin()->first <= rig.clock.GetTickCount()) {
                rig.lib.QueueRead(ConsoleRig::kPort, due.begin()->second);
                due.erase(due.begin());
            }
        }
    };
    rig.Press("Command8");
    run(100);
    rig.Press("Command9");
    run(12'000);
    QCOMPARE(rig.ui().CH1->text(), temperature);
    QCOMPARE(rig.ui().RH->text(), humidity);
}

// A floating line keeps bringing noise: the guard grows with it for twice its length at
// most, then the press waiting behind it goes out.
void TestReplyCycle::noisyLineHoldsThePressBackForAWhileOnly() {
    OpenRig rig;
    rig.Press("Command8");
    rig.clock.Advance(1100);  // given up at 1016 ms: the guard is 2032 ms
    rig.TakeWritten();
    rig.Press("Command9");
    ByteBuffer written;
    for (int ms = 1100; ms < 1016 + 2 * 2032 + 1000 && written.empty(); ms += 600) {
        rig.lib.QueueRead(ConsoleRig::kPort, Bytes("FF FF FF FF"));
        rig.clock.Advance(600);
        written = rig.TakeWritten();
    }
    QCOMPARE(HexOf(written), QStringLiteral("01 03 00 0B 00 01 F5 C8"));
}

// RequestSettled comes once per request: answered with its value, refused with its
// exception, or without a reply.
void TestReplyCycle::settledOncePerRequest() {
    OpenRig rig;
    QSignalSpy settled(rig.window.get(), &tvm::frmMain::RequestSettled);
    rig.Press("Command8");
    rig.Answer(Bytes("010302 00EB F80B"));
    rig.Answer(Bytes("010302 00EB F80B"));
    rig.Press("Command9");
    rig.Answer(Frame(QStringLiteral("01 83 02")));
    rig.Press("Command20");
    rig.clock.Advance(3000);
    QCOMPARE(settled.size(), 3);
    const auto outcome = [&](int i) { return settled.at(i).at(0).value<tvm::ReplyOutcome>(); };
    QCOMPARE(outcome(0).status, tvm::ReplyStatus::Answered);
    QCOMPARE(outcome(0).code, 2);
    QCOMPARE(outcome(0).value, std::uint16_t{235});
    QCOMPARE(outcome(0).request, tvm::device::ReadRequest(1, tvm::device::kRegTemperature));
    QCOMPARE(outcome(1).status, tvm::ReplyStatus::Exception);
    QCOMPARE(outcome(1).exception, std::uint8_t{2});
    QCOMPARE(outcome(2).status, tvm::ReplyStatus::NoReply);
    QCOMPARE(outcome(2).code, 9);
}

// Five echoes of the reset, each in its own burst: one "Reset successful".
void TestReplyCycle::oneResetBoxForManyEchoes() {
    OpenRig rig;
    rig.Press("Command61");
    for (int i = 0; i < 5; ++i) {
        rig.Answer(Frame(QStringLiteral("01 06 01 09 AA 55")), 600);
    }
    QCOMPARE(rig.boxes.shown.size(), 1);
    QCOMPARE(rig.boxes.shown[0].text, QStringLiteral("Reset successful"));
    // While the box is open (modal: events run), the other copies arrive and are ignored.
    OpenRig modal;
    int nested = 0;
    modal.boxes.onShow = [&] {
        for (; nested < 4; ++nested) {
            modal.Answer(Frame(QStringLiteral("01 06 01 09 AA 55")), 600);
        }
    };
    modal.Press("Command61");
    modal.Answer(Frame(QStringLiteral("01 06 01 09 AA 55")), 600);
    QCOMPARE(modal.boxes.shown.size(), 1);
    QVERIFY(!modal.Monitor().contains(QStringLiteral("no reply")));
}

// An adapter that returns our own request before the reply: a read's answer teaches the
// window that the line echoes; from then on a SET's first copy is the echo, and only the
// second answers. The echo alone is no reply.
void TestReplyCycle::echoingAdapter() {
    OpenRig rig;
    QSignalSpy settled(rig.window.get(), &tvm::frmMain::RequestSettled);
    rig.Press("Command8");
    ByteBuffer burst = Bytes("01 03 00 00 00 01 84 0A");
    const ByteBuffer reply = Bytes("010302 00EB F80B");
    burst.insert(burst.end(), reply.begin(), reply.end());
    rig.Answer(burst, 600);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    // Reset of the line parameters: the echo comes at once, the module's copy in its own burst.
    rig.Press("Command61");
    const ByteBuffer copy = Frame(QStringLiteral("01 06 01 09 AA 55"));
    rig.Answer(copy, 600);
    QVERIFY(rig.boxes.shown.isEmpty());
    QCOMPARE(settled.size(), 1);
    rig.Answer(copy, 600);
    QCOMPARE(rig.boxes.shown.size(), 1);
    QCOMPARE(settled.size(), 2);
    // A silent module: the echo alone, then the deadline.
    rig.Press("Command61");
    rig.Answer(copy, 2000);
    QCOMPARE(rig.boxes.shown.size(), 1);
    QCOMPARE(settled.size(), 3);
    QCOMPARE(settled.at(2).at(0).value<tvm::ReplyOutcome>().status, tvm::ReplyStatus::NoReply);
}

// A Read clicked as the adapter is pulled: the frame never left, so it is not logged as sent.
void TestReplyCycle::frameThatNeverLeftIsNotLogged() {
    OpenRig rig;
    rig.lib.FailCall(QStringLiteral("sio_write"));
    const QString monitor = rig.Monitor();
    rig.Press("Command8");
    QVERIFY(!rig.Monitor().contains(QStringLiteral("sending:")));
    QVERIFY(rig.Monitor().startsWith(monitor + "not sent (write failed):01 03 00 00 00 01 84 0A"));
}

// A frame that passes the CRC test but is too short to be the reply: the field stays as the
// Read button left it; the frame is logged and ignored.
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
        QVERIFY(rig.Monitor().contains(ReceiveLines(reply) + "ignored: "));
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
    QTest::addColumn<QString>("after");
    const QString guard = QString::asprintf("%02X %02X", tvm::device::kResetGuard >> 8,
                                            tvm::device::kResetGuard & 0xFF);
    const QString swapped = QString::asprintf("%02X %02X", tvm::device::kResetGuard & 0xFF,
                                              tvm::device::kResetGuard >> 8);
    QTest::newRow("guard echoed") << "01 06 01 09 " + guard << true << QString();
    QTest::newRow("other value") << "01 06 01 09 " + swapped << false << QString();
    QTest::newRow("exception, too short for byte 5")
        << QStringLiteral("01 86 02") << false << "exception 02: illegal data address\r\n";
}

void TestReplyCycle::resetEcho() {
    QFETCH(QString, echo);
    QFETCH(bool, success);
    QFETCH(QString, after);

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
    QCOMPARE(rig.Monitor(), monitor + ReceiveLines(reply) + after);
}

// After a write PendingCode is 0: its echo changes no field and is only logged.
void TestReplyCycle::logOnlyAfterWrite() {
    OpenRig rig;
    rig.ui().zhsj->setText(QStringLiteral("300"));
    rig.ui().CH1->setText(QStringLiteral("19.5"));
    rig.Press("Command16");
    QCOMPARE(rig.window->PendingCode, 0);
    const QString monitor = rig.Monitor();
    const ByteBuffer reply = Frame(QStringLiteral("01 06 00 02 01 2C"));
    rig.Answer(reply);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("19.5"));
    QCOMPARE(rig.ui().zhsj->text(), QStringLiteral("300"));
    QCOMPARE(rig.Monitor(), monitor + ReceiveLines(reply));
}

// Nothing resets PendingCode, but a frame that comes after the request was answered (a
// module sending by itself) answers nothing and leaves the field as the reply filled it.
void TestReplyCycle::laterFrameAnswersNothing() {
    OpenRig rig;
    rig.Press("Command8");
    rig.Answer(Bytes("010302 00EB F80B"));
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    const ByteBuffer later = Frame(QStringLiteral("01 03 02 FF FB"));
    rig.Answer(later);
    QCOMPARE(rig.window->PendingCode, 2);
    QCOMPARE(rig.ui().CH1->text(), QStringLiteral("23.5"));
    QVERIFY(rig.Monitor().endsWith(ReceiveLines(later) +
                                   "ignored: no request is waiting for a reply\r\n"));
    // Two frames in one burst (a module sending by itself) are frames, not a bad CRC.
    ByteBuffer two = later;
    two.insert(two.end(), later.begin(), later.end());
    rig.Answer(two);
    QVERIFY(rig.Monitor().endsWith("ignored: " + HexOf(two) +
                                   " (no request is waiting for a reply)\r\n"));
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
