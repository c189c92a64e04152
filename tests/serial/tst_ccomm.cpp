// cComm against the recording fake serial library, in virtual time: every tick of the
// 50 ms poll happens exactly when the test advances the clock.
#include "ccomm.h"
#include "clock.h"
#include "fake_pcomm.h"
#include "virtual_clock.h"

#include <QSignalSpy>
#include <QTest>

#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>

using tvm::ByteBuffer;
using tvm::cComm;
using tvm::GuiTimer;
using tvm::VirtualClock;
using tvm::test::FakePComm;

// Checks cComm's observable behaviour: the library calls it records on the fake, its settings, its
// receive buffer and its signals, across opening, port scanning, sending, burst detection and
// closing. Each test builds a Rig, usually opens port 5, queues reads on the fake and advances the
// virtual clock to make poll ticks happen. Results are read back from the fake's call log and port
// state, from cComm's accessors and from QSignalSpy. The metatype declaration lets a spied OnSend
// argument be turned back into a ByteBuffer with value<ByteBuffer>().
Q_DECLARE_METATYPE(ByteBuffer)

namespace {

// A connection with its poll timer handed over, as the window sets it up.
struct Rig {
    // InitObject hands the timer to comm, which sets it to 50 ms and leaves it stopped
    // (newConnectionState), so no tick runs before a successful open.
    explicit Rig(std::uint32_t start = 1000) : clock(start) { comm.InitObject(&timer); }
    // Opens port 5 at rate (one stop bit, no parity) and forgets the calls made so far.
    void Open(std::int32_t rate = 9600) {
        // Only ports named here open on the fake; any other number fails in sio_open.
        lib.SetOpenable({5});
        QCOMPARE(comm.OpenComm(5, rate, 0, 0), 0);
        // Tests that call Open then compare the call log from the first call after opening.
        lib.calls().clear();
    }
    // Members are built in declaration order, so lib and clock exist before timer and comm take
    // them. They are destroyed in reverse, so comm goes first while the timer and the library are
    // still alive.
    FakePComm lib;
    VirtualClock clock;
    GuiTimer timer{clock};
    cComm comm{lib, clock};
};

// Consecutive values from first, e.g. Bytes(3, 1) = {1,2,3} and Bytes(5, 4) = {4..8}. Appended,
// these equal Bytes(8, 1), which oneBurstOverTwoTicks relies on.
ByteBuffer Bytes(std::size_t n, std::uint8_t first = 1) {
    ByteBuffer b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

}  // namespace

// Each private slot is one QTest case. A slot ending in _data supplies the rows for the case of
// the same name, which reads them with QFETCH.
class CCommTest : public QObject {
    Q_OBJECT
private slots:
    void newConnectionState();
    void openCallOrder();
    void modeValue_data();
    void modeValue();
    void keptCodes();
    void openWhileOpen();
    void unsupportedRate_data();
    void unsupportedRate();
    void openFailure();
    void setupFailure_data();
    void setupFailure();
    void portList_data();
    void portList();
    void skippedPortsSayWhy();
    void sendDataTimeouts_data();
    void sendDataTimeouts();
    void sendDataTellsWhetherEveryByteWentOut_data();
    void sendDataTellsWhetherEveryByteWentOut();
    void oneBurstOverTwoTicks();
    void twoBurstsApart();
    void getDataSemantics();
    void closeDuringBurst();
    void closeNeverOpened();
    void burstAcrossCounterWrap_data();
    void burstAcrossCounterWrap();
    void fullBufferDropsExcess();
    void fullBufferStraddlingChunk();
    void deviceLost();
    void destructionStopsAndCloses();
};

// Defaults before any open. BaudCode 12 is the code 9600 maps to in modeValue. No library call is
// made until something is asked of the connection.
void CCommTest::newConnectionState() {
    Rig r;
    const cComm::Settings& s = r.comm.CommSettings();
    QCOMPARE(s.PortOpen, false);
    QCOMPARE(s.PortNo, 1);
    QCOMPARE(s.BaudCode, std::int16_t{12});
    QCOMPARE(s.ParityCode, std::int16_t{0});
    QCOMPARE(s.DataBitsCode, std::int16_t{3});
    QCOMPARE(s.StopBitsCode, std::int16_t{0});
    QCOMPARE(s.HwFlowCtrl, std::int16_t{0});
    QCOMPARE(s.SwFlowCtrl, std::int16_t{0});
    QCOMPARE(s.DtrState, std::int16_t{1});
    QCOMPARE(s.RtsState, std::int16_t{1});
    QCOMPARE(r.comm.DataLen(), 0);
    QVERIFY(r.comm.RecvIdle());
    // InitObject takes the timer over: stopped, 50 ms.
    QCOMPARE(r.timer.Interval(), 50);
    QVERIFY(!r.timer.Enabled());
    QVERIFY(r.lib.calls().isEmpty());
}

// On success, open configures the port in a fixed order and finishes by setting a 100 ms write
// timeout. The timer starts only after all of it succeeds.
void CCommTest::openCallOrder() {
    Rig r;
    r.lib.SetOpenable({5});
    QCOMPARE(r.comm.OpenComm(5, 9600, 0, 0), 0);
    const QStringList expected = {
        "sio_open(5)",  "sio_ioctl(5,12,3)", "sio_flowctrl(5,0)",           "sio_DTR(5,1)",
        "sio_RTS(5,1)", "sio_getbaud(5)",    "sio_SetWriteTimeouts(5,100)",
    };
    QCOMPARE(r.lib.calls(), expected);
    QVERIFY(r.comm.PortOpen());
    QCOMPARE(r.comm.CommSettings().PortNo, 5);
    QVERIFY(r.timer.Enabled());
    QCOMPARE(r.lib.port(5).writeTimeout, 100);
}

// The mode is the data-bits, stop-bit and parity codes added together: 3 + 4 (two stop bits) + 24
// (even) = 31, and 3 + 8 (odd) = 11. The rows also fix rate codes: 300 → 5, 9600 → 12, 19200 → 13,
// 115200 → 16.
void CCommTest::modeValue_data() {
    QTest::addColumn<int>("stopBit");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("code");
    QTest::newRow("1 stop, none") << 0 << 0 << 3 << 9600 << 12;
    QTest::newRow("2 stop, even") << 1 << 2 << 31 << 9600 << 12;
    QTest::newRow("1 stop, odd") << 0 << 1 << 11 << 19200 << 13;
    QTest::newRow("1 stop, mark") << 0 << 3 << 43 << 300 << 5;
    QTest::newRow("2 stop, space") << 1 << 4 << 63 << 115200 << 16;
}

void CCommTest::modeValue() {
    QFETCH(int, stopBit);
    QFETCH(int, parity);
    QFETCH(int, mode);
    QFETCH(int, baud);
    QFETCH(int, code);
    Rig r;
    r.lib.SetOpenable({2});
    QCOMPARE(r.comm.OpenComm(2, baud, stopBit, parity), 0);
    QCOMPARE(r.lib.CallsNamed("sio_ioctl"),
             QStringList{QString("sio_ioctl(2,%1,%2)").arg(code).arg(mode)});
}

// Stop-bit and parity values outside the lists keep the codes of the previous call.
void CCommTest::keptCodes() {
    Rig r;
    r.lib.SetOpenable({5});
    // Stop bit 2 and parity 5 are outside the lists, so the default codes 0 and 0 stay and the
    // mode is 3.
    QCOMPARE(r.comm.OpenComm(5, 9600, 2, 5), 0);
    QCOMPARE(r.lib.CallsNamed("sio_ioctl").last(), QString("sio_ioctl(5,12,3)"));
    r.comm.CloseComm();
    QCOMPARE(r.comm.OpenComm(5, 9600, -1, -1), 0);
    QCOMPARE(r.lib.CallsNamed("sio_ioctl").last(), QString("sio_ioctl(5,12,3)"));
    r.comm.CloseComm();
    QCOMPARE(r.comm.OpenComm(5, 9600, 1, 2), 0);
    QCOMPARE(r.lib.CallsNamed("sio_ioctl").last(), QString("sio_ioctl(5,12,31)"));
    r.comm.CloseComm();
    QCOMPARE(r.comm.OpenComm(5, 9600, 2, 5), 0);
    QCOMPARE(r.lib.CallsNamed("sio_ioctl").last(), QString("sio_ioctl(5,12,31)"));
    r.comm.CloseComm();
    QCOMPARE(r.comm.OpenComm(5, 9600, -1, -1), 0);
    QCOMPARE(r.lib.CallsNamed("sio_ioctl").last(), QString("sio_ioctl(5,12,31)"));
    // The kept codes are 4 and 24, and with data bits 3 they give the mode 31 seen above.
    QCOMPARE(r.comm.CommSettings().StopBitsCode, std::int16_t{4});
    QCOMPARE(r.comm.CommSettings().ParityCode, std::int16_t{24});
}

// A second open while a port is open returns 2 before touching the library or any setting. The
// first port stays open and the timer keeps running.
void CCommTest::openWhileOpen() {
    Rig r;
    r.lib.SetOpenable({5, 6});
    QCOMPARE(r.comm.OpenComm(5, 9600, 0, 0), 0);
    const cComm::Settings before = r.comm.CommSettings();
    r.lib.calls().clear();
    QCOMPARE(r.comm.OpenComm(6, 19200, 1, 2), 2);
    QVERIFY(r.lib.calls().isEmpty());
    const cComm::Settings& after = r.comm.CommSettings();
    QCOMPARE(after.PortNo, before.PortNo);
    QCOMPARE(after.BaudCode, before.BaudCode);
    QCOMPARE(after.StopBitsCode, before.StopBitsCode);
    QCOMPARE(after.ParityCode, before.ParityCode);
    QVERIFY(after.PortOpen);
    QVERIFY(r.timer.Enabled());
}

void CCommTest::unsupportedRate_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("timerRunning");
    QTest::newRow("43000, timer stopped") << 43000 << false;
    QTest::newRow("56000, timer stopped") << 56000 << false;
    QTest::newRow("43000, timer running") << 43000 << true;
    QTest::newRow("56000, timer running") << 56000 << true;
    QTest::newRow("0") << 0 << false;
    QTest::newRow("-9600") << -9600 << true;
}

// An unsupported rate returns 3 without a library call. The settings are still updated; the rate
// code becomes -1.
void CCommTest::unsupportedRate() {
    QFETCH(int, rate);
    QFETCH(bool, timerRunning);
    Rig r;
    r.lib.SetOpenable({4});
    if (timerRunning) {
        r.timer.Start();
    }
    QCOMPARE(r.comm.OpenComm(4, rate, 1, 1), 3);
    QVERIFY(r.lib.calls().isEmpty());
    // The timer is neither started nor stopped; it keeps whatever state it had.
    QCOMPARE(r.timer.Enabled(), timerRunning);
    QVERIFY(!r.comm.PortOpen());
    // The new values are in place all the same.
    QCOMPARE(r.comm.CommSettings().PortNo, 4);
    QCOMPARE(r.comm.CommSettings().BaudCode, std::int16_t{-1});
    QCOMPARE(r.comm.CommSettings().StopBitsCode, std::int16_t{4});
    QCOMPARE(r.comm.CommSettings().ParityCode, std::int16_t{8});
}

// Port 7 was never made openable. After the failed sio_open the port is still closed, and the
// timer, though running before, ends up stopped.
void CCommTest::openFailure() {
    Rig r;
    r.timer.Start();
    QCOMPARE(r.comm.OpenComm(7, 9600, 0, 0), 1);
    QCOMPARE(r.lib.calls(), (QStringList{"sio_open(7)", "sio_close(7)"}));
    QVERIFY(!r.comm.PortOpen());
    QVERIFY(!r.timer.Enabled());
}

// Each row lists the calls up to and including the failing one, then sio_close. Later setup steps,
// getbaud and the write timeout are not tried.
void CCommTest::setupFailure_data() {
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("calls");
    const QStringList head = {"sio_open(5)", "sio_ioctl(5,12,3)"};
    QTest::newRow("ioctl") << "sio_ioctl" << (head + QStringList{"sio_close(5)"});
    QTest::newRow("flowctrl") << "sio_flowctrl"
                              << (head + QStringList{"sio_flowctrl(5,0)", "sio_close(5)"});
    QTest::newRow("DTR") << "sio_DTR"
                         << (head +
                             QStringList{"sio_flowctrl(5,0)", "sio_DTR(5,1)", "sio_close(5)"});
    QTest::newRow("RTS") << "sio_RTS"
                         << (head + QStringList{"sio_flowctrl(5,0)", "sio_DTR(5,1)", "sio_RTS(5,1)",
                                                "sio_close(5)"});
}

void CCommTest::setupFailure() {
    QFETCH(QString, failing);
    QFETCH(QStringList, calls);
    Rig r;
    r.lib.SetOpenable({5});
    r.lib.FailCall(failing);
    QCOMPARE(r.comm.OpenComm(5, 9600, 0, 0), 1);
    QCOMPARE(r.lib.calls(), calls);
    QVERIFY(!r.comm.PortOpen());
    QVERIFY(!r.timer.Enabled());
    // The fake confirms the port really ended up closed, not just marked closed in cComm.
    QVERIFY(!r.lib.port(5).open);
}

void CCommTest::portList_data() {
    QTest::addColumn<QList<int>>("openable");
    QTest::newRow("3 and 12") << QList<int>{3, 12};
    QTest::newRow("none") << QList<int>{};
    QTest::newRow("1 and 100") << QList<int>{1, 100};
}

// The scan tries every number from 1 to 100. Rows put openable ports at both ends of that range
// and also give none.
void CCommTest::portList() {
    QFETCH(QList<int>, openable);
    Rig r;
    for (const int n : openable) {
        r.lib.port(n).openable = true;
    }
    // The previous contents {42, 43} must not survive. The list comes back with exactly 100
    // entries: the openable ports ascending, then zeros.
    std::vector<std::int32_t> list = {42, 43};
    QCOMPARE(r.comm.GetComPortList(list), static_cast<std::int32_t>(openable.size()));
    QCOMPARE(list.size(), std::size_t{100});
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int expected =
            i < static_cast<std::size_t>(openable.size()) ? openable[static_cast<qsizetype>(i)] : 0;
        QCOMPARE(list[i], expected);
    }
    // Every number once, ascending: open, then close whatever the open gave.
    QStringList expected;
    for (int n = 1; n <= 100; ++n) {
        expected << QString("sio_open(%1)").arg(n) << QString("sio_close(%1)").arg(n);
    }
    QCOMPARE(r.lib.calls(), expected);
    // Ports opened during the scan are closed again, so the scan leaves nothing open.
    for (const int n : openable) {
        QVERIFY(!r.lib.port(n).open);
    }
}

// Ports that exist but were left out come with their reason; numbers with no device, and
// the listed ports, do not. Asking opens nothing.
void CCommTest::skippedPortsSayWhy() {
    Rig r;
    r.lib.SetOpenable({2, 9});
    tvm::OpenFailureReason busy(tvm::OpenFailure::kInUse, "/dev/ttyUSB0");
    tvm::OpenFailureReason denied(tvm::OpenFailure::kPermission, "/dev/ttyACM0");
    denied.group = "dialout";
    tvm::OpenFailureReason broken(tvm::OpenFailure::kFailed, "/dev/ttyS0");
    broken.detail = "Input/output error";
    r.lib.Refuse(3, busy);
    r.lib.Refuse(100, denied);
    r.lib.Refuse(1, broken);
    // kNoDevice is recorded but must not appear in the result.
    r.lib.Refuse(7, tvm::OpenFailureReason(tvm::OpenFailure::kNoDevice, "/dev/ttyUSB9"));
    std::vector<std::int32_t> list;
    QCOMPARE(r.comm.GetComPortList(list), 2);
    r.lib.calls().clear();
    // The reasons come back sorted by port number (1, 3, 100), although they were registered in
    // the order 3, 100, 1.
    const std::vector<cComm::SkippedPort> skipped = r.comm.SkippedPorts(list);
    QVERIFY(r.lib.calls().isEmpty());
    QCOMPARE(skipped.size(), std::size_t{3});
    QCOMPARE(skipped[0].PortNo, 1);
    QCOMPARE(skipped[0].Why, broken);
    QCOMPARE(skipped[1].PortNo, 3);
    QCOMPARE(skipped[1].Why, busy);
    QCOMPARE(skipped[2].PortNo, 100);
    QCOMPARE(skipped[2].Why, denied);
}

void CCommTest::sendDataTimeouts_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("timeout");
    QTest::newRow("9600") << 9600 << 512;
    QTest::newRow("1200") << 1200 << 512;
    QTest::newRow("600") << 600 << 853;
    QTest::newRow("300") << 300 << 1707;
    QTest::newRow("150") << 150 << 3413;
    QTest::newRow("50") << 50 << 10240;
}

void CCommTest::sendDataTimeouts() {
    QFETCH(int, rate);
    QFETCH(int, timeout);
    Rig r;
    r.Open(rate);
    QSignalSpy sent(&r.comm, &cComm::OnSend);
    const ByteBuffer frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    QVERIFY(r.comm.SendData(frame));
    // The current timeout is read, the rate is queried, the timeout scaled to it is set, the frame
    // is written, then the 100 ms timeout is restored.
    const QStringList expected = {
        "sio_GetWriteTimeouts(5)",
        "sio_getbaud(5)",
        QString("sio_SetWriteTimeouts(5,%1)").arg(timeout),
        "sio_write(5,8)",
        "sio_SetWriteTimeouts(5,100)",
    };
    QCOMPARE(r.lib.calls(), expected);
    QCOMPARE(r.lib.port(5).written, frame);
    QCOMPARE(r.lib.port(5).writeTimeout, 100);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).value<ByteBuffer>(), frame);
}

// The result is true only when every byte went out; OnSend comes every time. A write
// under a timeout that could not be set up is not tried.
void CCommTest::sendDataTellsWhetherEveryByteWentOut_data() {
    QTest::addColumn<QString>("failing");  // the call made to fail, or ""
    QTest::addColumn<int>("writeLimit");   // bytes the write takes at most (-1: all)
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("calls");
    const QStringList all = {"sio_GetWriteTimeouts(5)", "sio_getbaud(5)",
                             "sio_SetWriteTimeouts(5,512)", "sio_write(5,8)",
                             "sio_SetWriteTimeouts(5,100)"};
    // A write of 5 of the 8 bytes still runs the whole sequence, including the restore, yet
    // reports false.
    QTest::newRow("every byte") << "" << -1 << true << all;
    QTest::newRow("write stops short") << "" << 5 << false << all;
    // A failing write still restores the 100 ms timeout afterwards.
    QTest::newRow("write fails") << "sio_write" << -1 << false << all;
    QTest::newRow("timeout not readable") << "sio_GetWriteTimeouts" << -1 << false << all.mid(0, 1);
    // When setting the timeout fails, neither the write nor the restore happens: the log stops
    // after the third call.
    QTest::newRow("timeout not settable") << "sio_SetWriteTimeouts" << -1 << false << all.mid(0, 3);
}

void CCommTest::sendDataTellsWhetherEveryByteWentOut() {
    QFETCH(QString, failing);
    QFETCH(int, writeLimit);
    QFETCH(bool, result);
    QFETCH(QStringList, calls);
    Rig r;
    r.Open(9600);
    if (!failing.isEmpty()) {
        r.lib.FailCall(failing);
    }
    r.lib.port(5).writeLimit = writeLimit;
    QSignalSpy sent(&r.comm, &cComm::OnSend);
    const ByteBuffer frame = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    QCOMPARE(r.comm.SendData(frame), result);
    QCOMPARE(r.lib.calls(), calls);
    QCOMPARE(sent.count(), 1);
    QCOMPARE(sent.at(0).at(0).value<ByteBuffer>(), frame);
}

// 3 bytes and 5 bytes on consecutive ticks: one burst, reported at the first tick more
// than 100 ms after the tick that brought the 5.
void CCommTest::oneBurstOverTwoTicks() {
    Rig r(1000);
    r.Open();
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    r.lib.QueueRead(5, Bytes(3, 1));
    r.lib.QueueRead(5, Bytes(5, 4));
    r.clock.Advance(50);  // t=1050: 3 bytes
    QCOMPARE(r.comm.DataLen(), 3);
    QVERIFY(!r.comm.RecvIdle());
    r.clock.Advance(50);  // t=1100: 5 bytes
    QCOMPARE(r.comm.DataLen(), 8);
    // The idle test is strictly greater than 100 ms. At 1200 − 1100 = 100 it does not fire; at the
    // 1250 tick (150 ms) it does.
    r.clock.Advance(100);  // t=1200: exactly 100 ms after; not yet
    QCOMPARE(comm.count(), 0);
    r.clock.Advance(50);  // t=1250: 150 ms
    QCOMPARE(comm.count(), 1);
    QVERIFY(r.comm.RecvIdle());
    // OnComm comes once per burst; quiet ticks after it emit nothing more.
    r.clock.Advance(1000);
    QCOMPARE(comm.count(), 1);
    QCOMPARE(r.comm.GetData(), Bytes(8, 1));
}

// With no GetData between them, the second burst is appended to the first, so DataLen is 4 + 6 =
// 10 and GetData returns both in order.
void CCommTest::twoBurstsApart() {
    Rig r(1000);
    r.Open();
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    r.lib.QueueRead(5, Bytes(4, 10));
    r.clock.Advance(50);   // t=1050: first burst
    r.clock.Advance(250);  // t=1300
    QCOMPARE(comm.count(), 1);
    r.lib.QueueRead(5, Bytes(6, 20));
    r.clock.Advance(50);  // t=1350: second burst, 300 ms after the first
    r.clock.Advance(200);
    QCOMPARE(comm.count(), 2);
    QCOMPARE(r.comm.DataLen(), 10);
    ByteBuffer both = Bytes(4, 10);
    const ByteBuffer second = Bytes(6, 20);
    both.insert(both.end(), second.begin(), second.end());
    QCOMPARE(r.comm.GetData(), both);
}

// GetData on an empty buffer returns one byte. It is 0 before anything was received; after a
// GetData it is the first byte of what was taken (0x31), while DataLen stays 0.
void CCommTest::getDataSemantics() {
    Rig r;
    QCOMPARE(r.comm.GetData(), ByteBuffer{0});  // nothing ever received
    r.Open();
    r.lib.QueueRead(5, Bytes(7, 0x31));
    r.clock.Advance(50);
    QVERIFY(!r.comm.RecvIdle());
    QCOMPARE(r.comm.GetData(), Bytes(7, 0x31));
    QCOMPARE(r.comm.DataLen(), 0);
    QVERIFY(!r.comm.RecvIdle());  // GetData leaves the burst state alone
    QCOMPARE(r.comm.GetData(), ByteBuffer{0x31});
    QCOMPARE(r.comm.DataLen(), 0);
}

// Closing keeps the collected bytes, the pending burst and the running timer. The burst from the
// 1050 tick is reported at the 1200 tick (150 ms), and bytes queued after the close are never
// read.
void CCommTest::closeDuringBurst() {
    Rig r(1000);
    r.Open();
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    r.lib.QueueRead(5, Bytes(5));
    r.clock.Advance(50);
    r.comm.CloseComm();
    QVERIFY(!r.comm.PortOpen());
    QCOMPARE(r.comm.DataLen(), 5);
    QVERIFY(r.timer.Enabled());    // closed, still polling
    r.lib.QueueRead(5, Bytes(3));  // a closed port brings nothing
    r.clock.Advance(150);
    QCOMPARE(comm.count(), 1);
    QCOMPARE(r.comm.DataLen(), 5);
    QCOMPARE(r.comm.GetData(), Bytes(5));
}

// Closing with nothing open still calls sio_close, on the default port 1.
void CCommTest::closeNeverOpened() {
    Rig r;
    r.comm.CloseComm();
    QCOMPARE(r.lib.calls(), QStringList{"sio_close(1)"});
    QVERIFY(!r.comm.PortOpen());
}

// Each start puts the bytes or the following quiet ticks on either side of the 32-bit wrap. For
// example, start kMax − 99 brings the bytes at kMax − 49, and the 100 ms check lands on 0 and 50
// after wrapping.
void CCommTest::burstAcrossCounterWrap_data() {
    QTest::addColumn<std::uint32_t>("start");
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    QTest::newRow("bytes 50 ms before the wrap") << kMax - 99;
    QTest::newRow("bytes 1 ms before the wrap") << kMax - 50;
    QTest::newRow("bytes right after the wrap") << kMax - 50 + 1;
    QTest::newRow("a quiet tick exactly at the wrap") << kMax - 149;
}

void CCommTest::burstAcrossCounterWrap() {
    QFETCH(std::uint32_t, start);
    Rig r(start);
    r.Open();
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    r.lib.QueueRead(5, Bytes(4));
    r.clock.Advance(50);  // the tick that brings the bytes
    QCOMPARE(r.comm.DataLen(), 4);
    // These two ticks end exactly 100 ms after the bytes, so no report is expected. The test needs
    // elapsed time to come out right across the wrap, as unsigned arithmetic gives: 0 − (kMax −
    // 49) = 50.
    r.clock.Advance(100);
    QCOMPARE(comm.count(), 0);
    r.clock.Advance(50);
    QCOMPARE(comm.count(), 1);
    r.clock.Advance(500);
    QCOMPARE(comm.count(), 1);
}

// More than 20480 bytes before a GetData: the excess is dropped and counted, what was
// collected stays intact, and the burst is still reported.
void CCommTest::fullBufferDropsExcess() {
    Rig r(1000);
    r.Open();
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    ByteBuffer all;
    for (int i = 0; i < 21; ++i) {  // 21 ticks of 1024 bytes, no pause: one burst
        ByteBuffer chunk(cComm::kReadChunk);
        for (std::size_t j = 0; j < chunk.size(); ++j) {
            // The values vary with both chunk and position, so a copy that kept the wrong chunk or
            // shifted bytes would not compare equal.
            chunk[j] = static_cast<std::uint8_t>((static_cast<std::size_t>(i) * 7 + j) % 251);
        }
        all.insert(all.end(), chunk.begin(), chunk.end());
        r.lib.QueueRead(5, chunk);
    }
    r.clock.Advance(50 * 21);
    // kRecvCapacity is 20 chunks (20480), so the 21st chunk is dropped whole and counted as 1024
    // dropped bytes.
    QCOMPARE(r.comm.DataLen(), cComm::kRecvCapacity);
    QCOMPARE(r.comm.DroppedBytes(), std::uint64_t{1024});
    // The last chunk arrived on the final tick, so the burst is not yet idle.
    QCOMPARE(comm.count(), 0);
    r.clock.Advance(150);
    QCOMPARE(comm.count(), 1);
    const ByteBuffer got = r.comm.GetData();
    QCOMPARE(got, ByteBuffer(all.begin(), all.begin() + cComm::kRecvCapacity));
    // After GetData the buffer takes bytes again, from its start.
    r.lib.QueueRead(5, Bytes(3, 0xA0));
    r.clock.Advance(200);
    QCOMPARE(comm.count(), 2);
    QCOMPARE(r.comm.GetData(), Bytes(3, 0xA0));
    // The dropped count is cumulative; GetData does not reset it.
    QCOMPARE(r.comm.DroppedBytes(), std::uint64_t{1024});
}

void CCommTest::fullBufferStraddlingChunk() {
    Rig r(1000);
    r.Open();
    // 20000 bytes over several bursts without GetData (a listener that never takes them).
    for (int i = 0; i < 20; ++i) {
        r.lib.QueueRead(5, ByteBuffer(1000, static_cast<std::uint8_t>(i)));
        r.clock.Advance(200);
    }
    QCOMPARE(r.comm.DataLen(), 20000);
    r.lib.QueueRead(5, ByteBuffer(1024, 0xEE));
    r.clock.Advance(200);
    // A chunk that does not fit is cut rather than dropped whole: 480 bytes fill the buffer to
    // 20480 and 1024 − 480 = 544 are dropped.
    QCOMPARE(r.comm.DataLen(), 20480);
    QCOMPARE(r.comm.DroppedBytes(), std::uint64_t{544});
    const ByteBuffer got = r.comm.GetData();
    QCOMPARE(got.size(), std::size_t{20480});
    // Byte 19999 is the last byte of the twentieth read (value 19), and byte 20000 is the first
    // kept byte of the 0xEE chunk.
    QCOMPARE(got[19999], std::uint8_t{19});
    QCOMPARE(got[20000], std::uint8_t{0xEE});
    QCOMPARE(got.back(), std::uint8_t{0xEE});
}

void CCommTest::deviceLost() {
    Rig r(1000);
    r.Open();
    QSignalSpy lost(&r.comm, &cComm::OnLost);
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    r.lib.QueueRead(5, Bytes(3));
    r.clock.Advance(50);
    // After this the fake's reads on port 5 fail, so the next tick should find the device gone.
    r.lib.Vanish(5);
    r.clock.Advance(50);
    // On the failed read, cComm closes the port itself and emits OnLost exactly once. Later ticks
    // do not repeat it.
    QCOMPARE(lost.count(), 1);
    QVERIFY(!r.comm.PortOpen());
    QVERIFY(r.lib.calls().contains("sio_close(5)"));
    r.clock.Advance(500);
    QCOMPARE(lost.count(), 1);
    QCOMPARE(comm.count(), 1);  // the burst before the loss is still reported
    QCOMPARE(r.comm.GetData(), Bytes(3));
    // The port can be opened again once the device is back.
    QCOMPARE(r.comm.OpenComm(5, 9600, 0, 0), 0);
    QVERIFY(r.comm.PortOpen());
}

// The timer and the library are declared outside the inner scope so they outlive comm, and their
// state can be checked after its destructor.
void CCommTest::destructionStopsAndCloses() {
    FakePComm lib;
    VirtualClock clock;
    GuiTimer timer(clock);
    lib.SetOpenable({3});
    {
        cComm comm(lib, clock);
        comm.InitObject(&timer);
        QCOMPARE(comm.OpenComm(3, 9600, 0, 0), 0);
        lib.calls().clear();
    }
    // The destructor stops the timer it was given and closes the open port, with no other library
    // call.
    QVERIFY(!timer.Enabled());
    QCOMPARE(lib.calls(), QStringList{"sio_close(3)"});
    clock.Advance(200);  // a tick after destruction would touch a dead object
}

// Runs every private slot without a GUI application. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(CCommTest)
#include "tst_ccomm.moc"
