// The real serial layer end to end over pseudo-terminal pairs, with real timers: the test
// plays the device on the master side; the code under test opens the slave as COM<n>
// through a private port directory. No hardware, no real port is touched.
#include "as_nobody.h"
#include "ccomm.h"
#include "clock.h"
#include "pty_pair.h"
#include "qt_pcomm.h"
#include "tty_line.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

using tvm::ByteBuffer;
using tvm::cComm;
using tvm::GuiTimer;
using tvm::PortMap;
using tvm::QtPComm;
using tvm::RealClock;
using tvm::test::LockRate;
using tvm::test::PtyPair;

namespace {

std::unique_ptr<QtPComm> LibOver(const QString& dir) {
    return std::make_unique<QtPComm>(std::make_unique<PortMap>(dir, false, PortMap::Scanner{}));
}

// CPU seconds this process has used.
double CpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// True when one of this process's file descriptors refers to path.
bool HoldsHandleTo(const QString& path) {
    const QDir fds("/proc/self/fd");
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == path) {
            return true;
        }
    }
    return false;
}

// One pty published as COM1, a QtPComm over the directory, and a connection polling it
// on a real 50 ms timer.
struct Rig {
    Rig() {
        pty.Publish(dir.path().toStdString(), 1);
        comm.InitObject(&timer);
    }
    QTemporaryDir dir;
    PtyPair pty;
    std::unique_ptr<QtPComm> lib = LibOver(dir.path());
    GuiTimer timer{RealClock::Instance()};
    cComm comm{*lib, RealClock::Instance()};
};

}  // namespace

class QtPCommPtyTest : public QObject {
    Q_OBJECT
private slots:
    void lineSettings_data();
    void lineSettings();
    void rateInBitsPerSecond_data();
    void rateInBitsPerSecond();
    void rateTheDeviceDoesNotTakeIsRefused();
    void rateTaken_data();
    void rateTaken();
    void lineControl();
    void frameRoundTrip();
    void peerClosesMidBurst();
    void vanishWhileNobodyReads();
    void lossFoundByWrite();
    void bytesTakenInBeforeTheLossAreDelivered_data();
    void bytesTakenInBeforeTheLossAreDelivered();
    void portAlreadyHeld();
    void refusedOpenLeavesTheHolderAlone_data();
    void refusedOpenLeavesTheHolderAlone();
    void heldByAnotherProgram();
    void openFailureReasons_data();
    void openFailureReasons();
    void unprivilegedUserIsToldTheGroup();
    void portListOverPtys();
    void writeIsBounded();
    void sendDataTellsWhetherEveryByteWentOut_data();
    void sendDataTellsWhetherEveryByteWentOut();
};

void QtPCommPtyTest::lineSettings_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("stopBit");
    QTest::addColumn<int>("parity");
    QTest::addColumn<char>("parityChar");
    QTest::newRow("9600 N1") << 9600 << 0 << 0 << 'N';
    QTest::newRow("19200 E1") << 19200 << 0 << 2 << 'E';
    QTest::newRow("115200 O2") << 115200 << 1 << 1 << 'O';
    QTest::newRow("1200 M1") << 1200 << 0 << 3 << 'M';
    QTest::newRow("4800 S2") << 4800 << 1 << 4 << 'S';
    QTest::newRow("300 E2") << 300 << 1 << 2 << 'E';
    QTest::newRow("7200 N1 (no termios constant)") << 7200 << 0 << 0 << 'N';
}

void QtPCommPtyTest::lineSettings() {
    QFETCH(int, rate);
    QFETCH(int, stopBit);
    QFETCH(int, parity);
    QFETCH(char, parityChar);
    Rig r;
    QVERIFY(r.pty.ok());
    QCOMPARE(r.comm.OpenComm(1, rate, stopBit, parity), 0);
    const PtyPair::LineSettings line = r.pty.Line();
    QVERIFY(line.ok);
    QCOMPARE(line.baud, static_cast<long>(rate));
    QCOMPARE(line.stopBits, stopBit + 1);
    QCOMPARE(line.parity, parityChar);
    QCOMPARE(line.dataBits, 8);
    QVERIFY(!line.rtscts);
    QVERIFY(!line.xonxoff);
    QCOMPARE(r.lib->sio_getbaud(1), static_cast<long>(rate));
    // The peer-side reader of the serial layer agrees.
    const std::optional<tvm::TtyLine> peer = tvm::ReadTtyLine(r.pty.MasterFd());
    QVERIFY(peer.has_value());
    QCOMPARE(peer->baud, rate);
    QCOMPARE(tvm::ParityLetter(peer->parity), parityChar);
    QCOMPARE(peer->stopBits, stopBit + 1);
    r.comm.CloseComm();
    QVERIFY(!r.lib->IsOpen(1));
}

void QtPCommPtyTest::rateInBitsPerSecond_data() {
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("mode");
    QTest::addColumn<char>("parity");
    QTest::addColumn<int>("stopBits");
    using namespace tvm::sio;
    QTest::newRow("56000 N1") << 56000 << (kBits8 | kParityNone | kStop1) << 'N' << 1;
    QTest::newRow("56000 E2") << 56000 << (kBits8 | kParityEven | kStop2) << 'E' << 2;
    QTest::newRow("43000 O1") << 43000 << (kBits8 | kParityOdd | kStop1) << 'O' << 1;
    QTest::newRow("250000 N2") << 250000 << (kBits8 | kParityNone | kStop2) << 'N' << 2;
    QTest::newRow("57600 N1 (a termios constant)")
        << 57600 << (kBits8 | kParityNone | kStop1) << 'N' << 1;
}

// Any rate in bit/s, with the framing of the mode; a rate by code afterwards replaces it.
void QtPCommPtyTest::rateInBitsPerSecond() {
    QFETCH(int, rate);
    QFETCH(int, mode);
    QFETCH(char, parity);
    QFETCH(int, stopBits);
    QTemporaryDir dir;
    PtyPair pty;
    QVERIFY(pty.ok());
    pty.Publish(dir.path().toStdString(), 1);
    auto lib = LibOver(dir.path());
    QCOMPARE(lib->sio_ioctl_bps(1, rate, mode), tvm::kSioNotOpen);
    QCOMPARE(lib->sio_open(1), tvm::kSioOk);
    QCOMPARE(lib->sio_ioctl_bps(1, rate, mode), tvm::kSioOk);
    const std::optional<tvm::TtyLine> line = tvm::ReadTtyLine(pty.MasterFd());
    QVERIFY(line.has_value());
    QCOMPARE(line->baud, rate);
    QCOMPARE(tvm::ParityLetter(line->parity), parity);
    QCOMPARE(line->stopBits, stopBits);
    QCOMPARE(pty.Line().baud, static_cast<long>(rate));
    QCOMPARE(lib->sio_getbaud(1), static_cast<long>(rate));
    QCOMPARE(lib->LastOpenFailure(1).kind, tvm::OpenFailure::kNone);

    QCOMPARE(lib->sio_ioctl(1, 12, mode), tvm::kSioOk);  // 9600 by its code
    QCOMPARE(tvm::ReadTtyLine(pty.MasterFd())->baud, 9600);
    QCOMPARE(lib->sio_ioctl_bps(1, rate, mode), tvm::kSioOk);
    QCOMPARE(tvm::ReadTtyLine(pty.MasterFd())->baud, rate);

    QCOMPARE(lib->sio_ioctl_bps(1, 0, mode), tvm::kSioBadParam);
    QCOMPARE(lib->sio_ioctl_bps(1, -rate, mode), tvm::kSioBadParam);
    QCOMPARE(lib->sio_ioctl_bps(1, rate, 64 | mode), tvm::kSioBadParam);
    QCOMPARE(tvm::ReadTtyLine(pty.MasterFd())->baud, rate);  // refused: nothing changed
    QCOMPARE(lib->sio_close(1), tvm::kSioOk);
}

void QtPCommPtyTest::rateTheDeviceDoesNotTakeIsRefused() {
    QTemporaryDir dir;
    PtyPair pty;
    QVERIFY(pty.ok());
    pty.Publish(dir.path().toStdString(), 1);
    if (!LockRate(pty.SlavePath())) {
        QSKIP("locking a terminal's rate needs CAP_SYS_ADMIN");
    }
    auto lib = LibOver(dir.path());
    QCOMPARE(lib->sio_open(1), tvm::kSioOk);
    QCOMPARE(lib->sio_ioctl_bps(1, 56000, tvm::sio::kBits8), tvm::kSioFailed);
    const tvm::OpenFailureReason why = lib->LastOpenFailure(1);
    QCOMPARE(why.kind, tvm::OpenFailure::kRateRefused);
    QCOMPARE(why.rate, 56000);
    QCOMPARE(why.device, QString::fromStdString(pty.SlavePath()));
    const std::int32_t kept = tvm::ReadTtyLine(pty.MasterFd())->baud;
    QVERIFY(kept > 0 && kept != 56000);
    // The rate it keeps is set without complaint.
    QCOMPARE(lib->sio_ioctl_bps(1, kept, tvm::sio::kBits8), tvm::kSioOk);
    QCOMPARE(lib->sio_close(1), tvm::kSioOk);
}

void QtPCommPtyTest::rateTaken_data() {
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("reported");
    QTest::addColumn<bool>("taken");
    QTest::newRow("exact") << 56000 << 56000 << true;
    QTest::newRow("a divisor's rounding") << 56000 << 55944 << true;
    QTest::newRow("2 % above") << 50000 << 51000 << true;
    QTest::newRow("2 % below") << 50000 << 49000 << true;
    QTest::newRow("just over 2 % above") << 50000 << 51001 << false;
    QTest::newRow("the next standard rate (2.9 %)") << 56000 << 57600 << false;
    QTest::newRow("fell back to 9600") << 56000 << 9600 << false;
    QTest::newRow("kept 115200") << 250000 << 115200 << false;
    QTest::newRow("nothing reported") << 56000 << 0 << false;
}

void QtPCommPtyTest::rateTaken() {
    QFETCH(int, asked);
    QFETCH(int, reported);
    QFETCH(bool, taken);
    QCOMPARE(QtPComm::RateTaken(asked, reported), taken);
}

void QtPCommPtyTest::lineControl() {
    QTemporaryDir dir;
    PtyPair pty;
    pty.Publish(dir.path().toStdString(), 2);
    auto lib = LibOver(dir.path());
    std::int32_t ms = -7;
    // A port that is not open: refused, nothing touched, closing is harmless.
    QCOMPARE(lib->sio_ioctl(2, 12, 3), tvm::kSioNotOpen);
    QCOMPARE(lib->sio_read(2, nullptr, 0), tvm::kSioNotOpen);
    QCOMPARE(lib->sio_write(2, "x", 1), tvm::kSioNotOpen);
    QCOMPARE(lib->sio_GetWriteTimeouts(2, ms), tvm::kSioNotOpen);
    QCOMPARE(ms, -7);
    QVERIFY(lib->sio_getbaud(2) <= 0);
    lib->sio_close(2);
    lib->sio_close(77);

    QCOMPARE(lib->sio_open(2), tvm::kSioOk);
    QCOMPARE(lib->sio_open(3), tvm::kSioOpenFailed);  // nothing published there
    // No modem lines on a pty: DTR and RTS are accepted.
    QCOMPARE(lib->sio_DTR(2, 1), tvm::kSioOk);
    QCOMPARE(lib->sio_RTS(2, 0), tvm::kSioOk);
    QCOMPARE(lib->sio_ioctl(2, 20, 3), tvm::kSioBadParam);   // no such baud code
    QCOMPARE(lib->sio_ioctl(2, 12, 16), tvm::kSioBadParam);  // no such parity code
    QCOMPARE(lib->sio_ioctl(2, 12, 64 | 3), tvm::kSioBadParam);
    QCOMPARE(lib->sio_flowctrl(2, 5), tvm::kSioBadParam);
    QCOMPARE(lib->sio_flowctrl(2, tvm::sio::kFlowHardware), tvm::kSioOk);
    QVERIFY(pty.Line().rtscts);
    QCOMPARE(lib->sio_flowctrl(2, tvm::sio::kFlowSoftware), tvm::kSioOk);
    QVERIFY(pty.Line().xonxoff);
    QVERIFY(!pty.Line().rtscts);
    QCOMPARE(lib->sio_flowctrl(2, 0), tvm::kSioOk);
    QVERIFY(!pty.Line().xonxoff);
    QCOMPARE(lib->sio_GetWriteTimeouts(2, ms), tvm::kSioOk);
    QCOMPARE(ms, QtPComm::kDefaultWriteTimeoutMs);
    QCOMPARE(lib->sio_SetWriteTimeouts(2, 0), tvm::kSioBadParam);
    QCOMPARE(lib->sio_SetWriteTimeouts(2, 250), tvm::kSioOk);
    QCOMPARE(lib->sio_GetWriteTimeouts(2, ms), tvm::kSioOk);
    QCOMPARE(ms, 250);
    QVERIFY(lib->DescribePort(2).startsWith(dir.filePath("COM2") + " -> " +
                                            QString::fromStdString(pty.SlavePath())));
    QCOMPARE(lib->sio_close(2), tvm::kSioOk);
}

// A request goes out whole; a reply that arrives in two parts 30 ms apart is one burst,
// reported once, no sooner than the quiet time after its last part.
void QtPCommPtyTest::frameRoundTrip() {
    Rig r;
    QCOMPARE(r.comm.OpenComm(1, 9600, 0, 0), 0);
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    const ByteBuffer request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    r.comm.SendData(request);
    QCOMPARE(r.pty.Read(request.size(), 2000), request);

    const ByteBuffer reply = {0x01, 0x03, 0x02, 0x00, 0xFA, 0x38, 0x07};
    QVERIFY(r.pty.Write(ByteBuffer(reply.begin(), reply.begin() + 3)));
    QTest::qWait(30);
    QVERIFY(r.pty.Write(ByteBuffer(reply.begin() + 3, reply.end())));
    QElapsedTimer sinceLast;
    sinceLast.start();
    QVERIFY(comm.wait(3000));
    QVERIFY(sinceLast.elapsed() >= 100);  // the quiet time is a lower bound
    QCOMPARE(r.comm.DataLen(), static_cast<std::int32_t>(reply.size()));
    QCOMPARE(r.comm.GetData(), reply);
    QTest::qWait(300);
    QCOMPARE(comm.count(), 1);
}

// The device vanishes while a burst is open: the connection notices, closes, says so, and
// still reports the burst; the handle is gone and the event loop stays idle.
void QtPCommPtyTest::peerClosesMidBurst() {
    Rig r;
    QCOMPARE(r.comm.OpenComm(1, 19200, 0, 0), 0);
    QSignalSpy lost(&r.comm, &cComm::OnLost);
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    const QString slave = QString::fromStdString(r.pty.SlavePath());
    QVERIFY(r.pty.Write({0x11, 0x22, 0x33}));
    QTRY_COMPARE_WITH_TIMEOUT(r.comm.DataLen(), 3, 2000);
    r.pty.CloseMaster();

    QTRY_COMPARE_WITH_TIMEOUT(lost.count(), 1, 2000);
    QVERIFY(!r.comm.PortOpen());
    QVERIFY(!r.lib->IsOpen(1));
    QVERIFY(!HoldsHandleTo(slave));
    QTRY_COMPARE_WITH_TIMEOUT(comm.count(), 1, 2000);
    QCOMPARE(r.comm.GetData(), (ByteBuffer{0x11, 0x22, 0x33}));

    // Polling on (the window's state "closed, polling") for a second costs next to no CPU;
    // a read error spinning the event loop would take the whole second.
    const double before = CpuSeconds();
    QTest::qWait(1000);
    QVERIFY2(CpuSeconds() - before < 0.5, "the event loop spins after the loss");
    QCOMPARE(lost.count(), 1);
    QCOMPARE(comm.count(), 1);
    char buf[16];
    QCOMPARE(r.lib->sio_read(1, buf, sizeof(buf)), tvm::kSioNotOpen);
    QVERIFY(r.lib->sio_write(1, "x", 1) < 0);
    QCOMPARE(r.comm.OpenComm(1, 19200, 0, 0), 1);  // COM1 leads nowhere now

    // The device comes back under the same number.
    PtyPair again;
    again.Publish(r.dir.path().toStdString(), 1);
    QCOMPARE(r.comm.OpenComm(1, 19200, 0, 0), 0);
    r.comm.SendData({0x42});
    QCOMPARE(again.Read(1, 2000), ByteBuffer{0x42});
}

// With nobody polling, the event loop alone notices the hang-up and frees the handle; the
// next read reports the loss once.
void QtPCommPtyTest::vanishWhileNobodyReads() {
    QTemporaryDir dir;
    PtyPair pty;
    pty.Publish(dir.path().toStdString(), 4);
    auto lib = LibOver(dir.path());
    QCOMPARE(lib->sio_open(4), tvm::kSioOk);
    const QString slave = QString::fromStdString(pty.SlavePath());
    pty.CloseMaster();
    QTRY_VERIFY_WITH_TIMEOUT(!lib->IsOpen(4), 2000);
    QVERIFY(!HoldsHandleTo(slave));
    char buf[16];
    QCOMPARE(lib->sio_write(4, "x", 1), tvm::kSioNotOpen);
    QCOMPARE(lib->sio_read(4, buf, sizeof(buf)), tvm::kSioDeviceLost);
    QCOMPARE(lib->sio_read(4, buf, sizeof(buf)), tvm::kSioNotOpen);
}

// A write is the first to meet the hang-up: it fails at once, frees the handle, and the
// next read still reports the loss, so the connection closes and says so.
void QtPCommPtyTest::lossFoundByWrite() {
    Rig r;
    QCOMPARE(r.comm.OpenComm(1, 9600, 0, 0), 0);
    QSignalSpy lost(&r.comm, &cComm::OnLost);
    r.pty.CloseMaster();
    QCOMPARE(r.lib->sio_write(1, "abc", 3), tvm::kSioDeviceLost);
    QVERIFY(!r.lib->IsOpen(1));
    r.comm.oTimer_Timer();
    QCOMPARE(lost.count(), 1);
    QVERIFY(!r.comm.PortOpen());
    char buf[4];
    QCOMPARE(r.lib->sio_read(1, buf, sizeof(buf)), tvm::kSioNotOpen);
}

// A reply that the system handed over just before the device vanished (the serial layer
// has it, the 50 ms poll has not yet taken it) still reaches the connection, ahead of the
// loss, whichever call meets the hang-up first: the event loop's own check or a write.
//   t=0    the peer writes the reply; the event loop takes it in (no poll runs)
//   t=100  the peer vanishes
//   then   the loss is found (event loop, or sio_write) and the handle released
//   poll   brings the 7 bytes; the next poll reports the loss; OnComm after the quiet time
void QtPCommPtyTest::bytesTakenInBeforeTheLossAreDelivered_data() {
    QTest::addColumn<bool>("foundByWrite");
    QTest::newRow("hang-up seen by the event loop") << false;
    QTest::newRow("hang-up met by a write") << true;
}

void QtPCommPtyTest::bytesTakenInBeforeTheLossAreDelivered() {
    QFETCH(bool, foundByWrite);
    Rig r;
    QCOMPARE(r.comm.OpenComm(1, 9600, 0, 0), 0);
    r.timer.Stop();  // the test plays the poll
    QSignalSpy lost(&r.comm, &cComm::OnLost);
    QSignalSpy comm(&r.comm, &cComm::OnComm);
    const ByteBuffer reply = {0x01, 0x03, 0x02, 0x00, 0xEB, 0xF8, 0x0B};
    QVERIFY(r.pty.Write(reply));
    QTest::qWait(100);  // Qt's read notifier takes the bytes in
    r.pty.CloseMaster();
    if (foundByWrite) {
        QCOMPARE(r.lib->sio_write(1, "x", 1), tvm::kSioDeviceLost);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!r.lib->IsOpen(1), 2000);
    }
    QVERIFY(!r.lib->IsOpen(1));

    r.comm.oTimer_Timer();
    QCOMPARE(r.comm.DataLen(), static_cast<std::int32_t>(reply.size()));
    QCOMPARE(lost.count(), 0);  // the bytes first, then the loss
    r.comm.oTimer_Timer();
    QCOMPARE(lost.count(), 1);
    QVERIFY(!r.comm.PortOpen());
    r.timer.Start();
    QTRY_COMPARE_WITH_TIMEOUT(comm.count(), 1, 2000);
    QCOMPARE(r.comm.GetData(), reply);
    char buf[16];
    QCOMPARE(r.lib->sio_read(1, buf, sizeof(buf)), tvm::kSioNotOpen);
}

// A port is never shared: not by a second library instance, not under a second number
// leading to the same device, not twice in one instance.
void QtPCommPtyTest::portAlreadyHeld() {
    QTemporaryDir dir;
    PtyPair pty;
    pty.Publish(dir.path().toStdString(), 1);
    QVERIFY(QFile::link(QString::fromStdString(pty.SlavePath()), dir.filePath("COM2")));
    auto first = LibOver(dir.path());
    auto second = LibOver(dir.path());
    QCOMPARE(first->sio_open(1), tvm::kSioOk);
    QCOMPARE(first->sio_open(1), tvm::kSioOpenFailed);
    QCOMPARE(second->sio_open(1), tvm::kSioOpenFailed);
    QCOMPARE(first->sio_open(2), tvm::kSioOpenFailed);
    QCOMPARE(second->sio_open(2), tvm::kSioOpenFailed);
    // The refused opens left the holder working.
    QCOMPARE(first->sio_write(1, "ok", 2), 2);
    QCOMPARE(pty.Read(2, 2000), (ByteBuffer{'o', 'k'}));
    first->sio_close(1);
    QCOMPARE(second->sio_open(2), tvm::kSioOk);
}

// The settings and the exclusivity (TIOCEXCL) of the holder of a port survive a refused
// second open: the refusal comes before anything touches the device. The holder is this
// layer (Qt's lock file turns the second opener away) or another program that takes
// TIOCEXCL and flock but no lock file, as pyserial's exclusive mode does. An unprivileged
// opener is already turned away by TIOCEXCL; a privileged one, as these tests usually
// run, gets through to the flock.
void QtPCommPtyTest::refusedOpenLeavesTheHolderAlone_data() {
    QTest::addColumn<bool>("holderIsThisLayer");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<char>("parity");
    QTest::newRow("this layer, 19200 E2") << true << 19200 << 2 << 'E';
    QTest::newRow("this layer, 7200 O1") << true << 7200 << 1 << 'O';
    QTest::newRow("other program, 19200 E2") << false << 19200 << 2 << 'E';
    QTest::newRow("other program, 7200 O1") << false << 7200 << 1 << 'O';
}

void QtPCommPtyTest::refusedOpenLeavesTheHolderAlone() {
    QFETCH(bool, holderIsThisLayer);
    QFETCH(int, rate);
    QFETCH(int, stopBits);
    QFETCH(char, parity);
    QTemporaryDir dir;
    PtyPair pty;
    QVERIFY(!pty.Publish(dir.path().toStdString(), 1).empty());
    auto holderLib = LibOver(dir.path());
    cComm holderComm(*holderLib, RealClock::Instance());
    int holderFd = -1;
    if (holderIsThisLayer) {
        QCOMPARE(holderComm.OpenComm(1, rate, stopBits - 1, parity == 'E' ? 2 : 1), 0);
    } else {
        holderFd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(holderFd >= 0);
        QCOMPARE(::ioctl(holderFd, TIOCEXCL), 0);
        QCOMPARE(::flock(holderFd, LOCK_EX | LOCK_NB), 0);
        tvm::TtyLine line;
        line.baud = rate;
        line.stopBits = stopBits;
        line.parity = parity == 'E' ? tvm::TtyParity::Even : tvm::TtyParity::Odd;
        std::string why;
        QVERIFY2(tvm::ApplyRawTtyLine(holderFd, line, &why), why.c_str());
    }
    const auto exclusive = [&pty]() -> int {
        const int fd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) {
            return errno == EBUSY ? 1 : -1;  // unprivileged: refused by TIOCEXCL itself
        }
        int excl = -1;
        if (::ioctl(fd, TIOCGEXCL, &excl) != 0) {
            excl = -1;
        }
        ::close(fd);
        return excl;
    };
    QCOMPARE(exclusive(), 1);

    auto second = LibOver(dir.path());
    QCOMPARE(second->sio_open(1), tvm::kSioOpenFailed);
    QVERIFY(!second->IsOpen(1));
    QCOMPARE(exclusive(), 1);
    const PtyPair::LineSettings line = pty.Line();
    QVERIFY(line.ok);
    QCOMPARE(line.baud, static_cast<long>(rate));
    QCOMPARE(line.parity, parity);
    QCOMPARE(line.stopBits, stopBits);
    if (holderFd >= 0) {
        ::close(holderFd);
    }
}

// Another program that locks the device with flock keeps it; while this layer holds a
// port, such a program cannot lock it (this holds for root as well).
void QtPCommPtyTest::heldByAnotherProgram() {
    QTemporaryDir dir;
    PtyPair pty;
    pty.Publish(dir.path().toStdString(), 1);
    auto lib = LibOver(dir.path());
    const int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    QVERIFY(other >= 0);
    QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
    QCOMPARE(lib->sio_open(1), tvm::kSioOpenFailed);
    QCOMPARE(::flock(other, LOCK_UN), 0);
    QCOMPARE(lib->sio_open(1), tvm::kSioOk);
    QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), -1);
    QCOMPARE(errno, EWOULDBLOCK);
    lib->sio_close(1);
    QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

void QtPCommPtyTest::openFailureReasons_data() {
    QTest::addColumn<QString>("holder");  // who keeps COM1 from us
    QTest::addColumn<int>("kind");
    QTest::newRow("nothing at the number") << "none" << int(tvm::OpenFailure::kNoDevice);
    QTest::newRow("link to an unplugged adapter") << "dangling" << int(tvm::OpenFailure::kNoDevice);
    QTest::newRow("another instance of this layer") << "layer" << int(tvm::OpenFailure::kInUse);
    QTest::newRow("another program's flock") << "flock" << int(tvm::OpenFailure::kInUse);
    QTest::newRow("open here already") << "self" << int(tvm::OpenFailure::kInUse);
}

// Each refusal says why, with the device; a later successful open forgets it, closing
// does not.
void QtPCommPtyTest::openFailureReasons() {
    QFETCH(QString, holder);
    QFETCH(int, kind);
    QTemporaryDir dir;
    PtyPair pty;
    QString device = QString::fromStdString(pty.SlavePath());
    if (holder == "none") {
        device.clear();
    } else if (holder == "dangling") {
        device = "/nonexistent/ttyUSB9";
        QVERIFY(QFile::link(device, dir.filePath("COM1")));
    } else {
        QVERIFY(!pty.Publish(dir.path().toStdString(), 1).empty());
    }
    auto lib = LibOver(dir.path());
    auto other = LibOver(dir.path());
    int flockFd = -1;
    if (holder == "layer") {
        QCOMPARE(other->sio_open(1), tvm::kSioOk);
    } else if (holder == "flock") {
        flockFd = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(flockFd >= 0);
        QCOMPARE(::flock(flockFd, LOCK_EX | LOCK_NB), 0);
    } else if (holder == "self") {
        QCOMPARE(lib->sio_open(1), tvm::kSioOk);
    }
    QCOMPARE(lib->LastOpenFailure(1).kind, tvm::OpenFailure::kNone);

    QCOMPARE(lib->sio_open(1), tvm::kSioOpenFailed);
    const tvm::OpenFailureReason why = lib->LastOpenFailure(1);
    QCOMPARE(int(why.kind), kind);
    QCOMPARE(why.device, device);
    QCOMPARE(lib->LastOpenFailure(2).kind, tvm::OpenFailure::kNone);  // kept per number
    if (holder == "self") {
        QVERIFY(lib->IsOpen(1));  // the refusal left the own port open
    }
    lib->sio_close(1);
    QCOMPARE(lib->LastOpenFailure(1), why);

    if (holder == "none" || holder == "dangling") {
        return;
    }
    other->sio_close(1);
    if (flockFd >= 0) {
        ::close(flockFd);
    }
    QCOMPARE(lib->sio_open(1), tvm::kSioOk);
    QCOMPARE(lib->LastOpenFailure(1).kind, tvm::OpenFailure::kNone);
}

// A user outside the device's group is told which group to join. Run in a child that
// drops to an unprivileged user (root passes every permission check).
void QtPCommPtyTest::unprivilegedUserIsToldTheGroup() {
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadOther |
                                                  QFile::ExeOther));
    PtyPair pty;
    QVERIFY(!pty.Publish(dir.path().toStdString(), 1).empty());
    const QString slave = QString::fromStdString(pty.SlavePath());
    if (::geteuid() != 0) {
        QVERIFY(::chmod(pty.SlavePath().c_str(), 0) == 0);  // our own pty: shut ourselves out
    }
    const std::optional<QByteArray> got = tvm::test::RunAsNobody([&dir] {
        auto lib = LibOver(dir.path());
        const int result = lib->sio_open(1);
        const tvm::OpenFailureReason why = lib->LastOpenFailure(1);
        return QByteArray::number(result) + '\n' + QByteArray::number(int(why.kind)) + '\n' +
               why.device.toUtf8() + '\n' + why.group.toUtf8();
    });
    QVERIFY(got);
    const QList<QByteArray> fields = got->split('\n');
    QCOMPARE(fields.size(), 4);
    QCOMPARE(fields[0].toInt(), int(tvm::kSioOpenFailed));
    QCOMPARE(fields[1].toInt(), int(tvm::OpenFailure::kPermission));
    QCOMPARE(QString::fromUtf8(fields[2]), slave);
    QCOMPARE(QString::fromUtf8(fields[3]), QFileInfo(slave).group());
}

void QtPCommPtyTest::portListOverPtys() {
    QTemporaryDir dir;
    PtyPair a;
    PtyPair b;
    a.Publish(dir.path().toStdString(), 5);
    b.Publish(dir.path().toStdString(), 2);
    QVERIFY(QFile::link("/nonexistent/ttyUSB9", dir.filePath("COM3")));  // adapter unplugged
    auto lib = LibOver(dir.path());
    cComm comm(*lib, RealClock::Instance());
    std::vector<std::int32_t> list;
    QCOMPARE(comm.GetComPortList(list), 2);
    QCOMPARE(list.size(), std::size_t{100});
    QCOMPARE(list[0], 2);
    QCOMPARE(list[1], 5);
    QVERIFY(std::all_of(list.begin() + 2, list.end(), [](std::int32_t n) { return n == 0; }));
    QVERIFY(!lib->IsOpen(2));
    QVERIFY(!lib->IsOpen(5));
}

// A peer that never reads: the write gives up at the timeout instead of blocking.
void QtPCommPtyTest::writeIsBounded() {
    QTemporaryDir dir;
    PtyPair pty;
    pty.Publish(dir.path().toStdString(), 1);
    auto lib = LibOver(dir.path());
    QCOMPARE(lib->sio_open(1), tvm::kSioOk);
    QCOMPARE(lib->sio_SetWriteTimeouts(1, 100), tvm::kSioOk);
    const QByteArray big(4 * 1024 * 1024, 'z');
    const int n = lib->sio_write(1, big.constData(), static_cast<int>(big.size()));
    QVERIFY2(n > 0 && n < big.size(), qPrintable(QString::number(n)));
    QVERIFY(lib->IsOpen(1));
    // Exactly the bytes reported as written arrive, and nothing of the rest comes late.
    QCOMPARE(pty.Read(static_cast<std::size_t>(n), 5000).size(), static_cast<std::size_t>(n));
    QCOMPARE(lib->sio_write(1, "after", 5), 5);
    QCOMPARE(pty.Read(6, 500), (ByteBuffer{'a', 'f', 't', 'e', 'r'}));
}

// SendData's result over the real layer: every byte out, a peer that never reads a frame
// bigger than the pty holds (cut at the 512 ms timeout), a peer gone.
void QtPCommPtyTest::sendDataTellsWhetherEveryByteWentOut_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("result");
    QTest::newRow("peer reads") << "reads" << 8 << true;
    QTest::newRow("peer never reads, 1 MiB") << "stalls" << (1 << 20) << false;
    QTest::newRow("peer gone") << "gone" << 8 << false;
}

void QtPCommPtyTest::sendDataTellsWhetherEveryByteWentOut() {
    QFETCH(QString, peer);
    QFETCH(int, size);
    QFETCH(bool, result);
    Rig r;
    QCOMPARE(r.comm.OpenComm(1, 115200, 0, 0), 0);
    QSignalSpy sent(&r.comm, &cComm::OnSend);
    if (peer == "gone") {
        r.pty.CloseMaster();
    }
    const ByteBuffer frame(static_cast<std::size_t>(size), 0x5A);
    QCOMPARE(r.comm.SendData(frame), result);
    QCOMPARE(sent.count(), 1);
    if (peer == "reads") {
        QCOMPARE(r.pty.Read(frame.size(), 2000), frame);
    }
    if (peer != "gone") {
        std::int32_t ms = 0;
        QCOMPARE(r.lib->sio_GetWriteTimeouts(1, ms), tvm::kSioOk);
        QCOMPARE(ms, 100);  // the steady timeout is back
    }
}

QTEST_GUILESS_MAIN(QtPCommPtyTest)
#include "tst_qt_pcomm_pty.moc"
