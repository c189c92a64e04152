// The detector on its own: a connection over the recording fake serial library, the
// window's two timers, virtual time. Every event is logged as "<ms> <event> <args>".
#include "cautocomm.h"
#include "ccomm.h"
#include "clock.h"
#include "fake_pcomm.h"
#include "frame_codec.h"
#include "search_frames.h"
#include "virtual_clock.h"

#include <QObject>
#include <QPointer>
#include <QRegularExpression>
#include <QStringList>
#include <QTest>

#include <functional>
#include <memory>

using tvm::ByteBuffer;
using tvm::cAutoComm;
using tvm::cComm;
using tvm::GuiTimer;
using tvm::VirtualClock;
using tvm::test::FakePComm;
using tvm::test::kProbe;
using tvm::test::kReply;

namespace {

// Yields through a hook, so a test can act "during" the detector's yields; time stays put.
class HookClock final : public tvm::Clock {
public:
    explicit HookClock(tvm::Clock& time) : time_(time) {}
    std::uint32_t GetTickCount() override { return time_.GetTickCount(); }
    void DoEvents() override {
        ++yields;
        if (onYield) {
            onYield();
        }
    }
    std::function<void()> onYield;
    int yields = 0;

private:
    tvm::Clock& time_;
};

// One window's worth of objects around a detector.
struct Rig {
    VirtualClock clock{0};
    HookClock yields{clock};
    FakePComm lib;
    GuiTimer poll{clock};
    GuiTimer timer1{clock};
    cComm comm{lib, clock};
    QObject context;
    std::unique_ptr<cAutoComm> ac = std::make_unique<cAutoComm>(yields);
    QStringList events;
    bool continueAll = false;
    ByteBuffer lastReply;

    Rig() {
        comm.InitObject(&poll);
        timer1.SetInterval(300);
        // The window's own Timer1 handler stops the timer first; it is connected at load.
        QObject::connect(&timer1, &GuiTimer::Tick, &context, [this] { timer1.Stop(); });
        Listen(ac.get());
    }

    void Listen(cAutoComm* detector) {
        QObject::connect(detector, &cAutoComm::StartDetect, &context,
                         [this](std::int32_t port, std::int32_t rate) {
                             Log(QStringLiteral("start %1 %2").arg(port).arg(rate));
                         });
        QObject::connect(detector, &cAutoComm::EndDetect, &context,
                         [this](std::int32_t port, std::int32_t rate, bool ok) {
                             Log(QStringLiteral("end %1 %2 %3").arg(port).arg(rate).arg(ok));
                         });
        QObject::connect(detector, &cAutoComm::RecvData, &context,
                         [this](ByteBuffer& data, bool& isContinue) {
                             QCOMPARE(isContinue, false);
                             lastReply = data;
                             Log(QStringLiteral("recv %1").arg(
                                 QString::fromStdString(tvm::codec::GetHEXString(data))));
                             isContinue = continueAll;
                         });
        QObject::connect(detector, &cAutoComm::AllOK, &context, [this] { Log("allok"); });
    }

    void Log(const QString& what) {
        events.append(QStringLiteral("%1 %2").arg(clock.GetTickCount()).arg(what));
    }

    void Start() {
        ac->InitComm(&comm, &timer1, kProbe);
        ac->StartAutoDetect();
    }

    // Runs until AllOK or until maxMs of virtual time have passed.
    void RunToEnd(std::uint32_t maxMs = 100000) {
        for (std::uint32_t t = 0; t < maxMs && !Finished(); t += 10) {
            clock.Advance(10);
        }
    }
    bool Finished() const {
        return !events.isEmpty() && events.last().endsWith(QLatin1String("allok"));
    }

    // A module on port that answers each probe with reply when the port runs at one of rates
    // (all rates when empty).
    void Module(int port, ByteBuffer reply, QList<long> rates = {}) {
        lib.onWrite = [this, port, reply, rates](int p, const ByteBuffer&) {
            if (p == port && (rates.isEmpty() || rates.contains(lib.RateOf(p)))) {
                lib.QueueRead(p, reply);
            }
        };
    }

    QStringList EventsFrom(const QString& prefix) const {
        QStringList out;
        for (const QString& e : events) {
            if (e.section(' ', 1).startsWith(prefix)) {
                out.append(e);
            }
        }
        return out;
    }
};

}  // namespace

class tst_cAutoComm : public QObject {
    Q_OBJECT
private slots:
    void baudListAndInitialState();
    void probeWait_data();
    void probeWait();
    void initCommTakesOverTheObjects();
    void nothingOpens();
    void walkTiming();
    void replyEndsTheSearch_data();
    void replyEndsTheSearch();
    void continueWalksOnToTheNextPort();
    void onCommDuringAYieldIsOverwritten();
    void releasedDuringAYield_data();
    void releasedDuringAYield();
    void nothingAfterAllOK();
};

void tst_cAutoComm::baudListAndInitialState() {
    VirtualClock clock;
    const cAutoComm ac(clock);
    const std::vector<std::int32_t> expected = {300,   600,   1200,  2400,  4800,  9600,
                                                19200, 38400, 56000, 57600, 115200};
    QCOMPARE(ac.BaudList(), expected);
    QCOMPARE(ac.DetectState(), 0);
    QCOMPARE(ac.ComPort(), 0);
    QCOMPARE(ac.BaudIndex(), -1);
    QCOMPARE(ac.Baudrate(), 0);
    QVERIFY(!ac.Attached());
}

void tst_cAutoComm::probeWait_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("wait");
    // The 8-byte probe at each rate of the walk.
    const QList<QPair<int, int>> probe = {{300, 1200},  {600, 600},   {1200, 300},  {2400, 150},
                                          {4800, 100},  {9600, 100},  {19200, 100}, {38400, 100},
                                          {56000, 100}, {57600, 100}, {115200, 100}};
    for (const auto& [rate, wait] : probe) {
        QTest::addRow("probe@%d", rate) << 8 << rate << wait;
    }
    // Halves go to the even neighbour: 187.5 -> 188, 112.5 -> 112, 312.5 -> 312.
    QTest::newRow("187.5") << 1 << 240 << 188;
    QTest::newRow("112.5") << 1 << 400 << 112;
    QTest::newRow("312.5") << 1 << 144 << 312;
    QTest::newRow("floor 100") << 8 << 3600 << 100;
    QTest::newRow("below floor") << 3 << 1800 << 100;
}

void tst_cAutoComm::probeWait() {
    QFETCH(int, length);
    QFETCH(int, rate);
    QFETCH(int, wait);
    QCOMPARE(cAutoComm::ProbeWaitMs(static_cast<std::size_t>(length), rate), wait);
}

void tst_cAutoComm::initCommTakesOverTheObjects() {
    Rig rig;
    rig.timer1.SetInterval(77);
    rig.timer1.Start();
    rig.lib.calls().clear();
    rig.ac->InitComm(&rig.comm, &rig.timer1, kProbe);
    QCOMPARE(rig.lib.calls(), QStringList{"sio_close(1)"});
    QVERIFY(!rig.timer1.Enabled());
    QCOMPARE(rig.timer1.Interval(), 300);
    QCOMPARE(rig.ac->ProbeData(), kProbe);
    QCOMPARE(rig.ac->DetectState(), 0);
    QVERIFY(rig.ac->Attached());

    // Idle: a tick only stops the timer.
    rig.timer1.Start();
    rig.clock.Advance(300);
    QVERIFY(!rig.timer1.Enabled());
    QVERIFY(rig.events.isEmpty());

    rig.ac->StartAutoDetect();
    QCOMPARE(rig.ac->DetectState(), 1);
    QVERIFY(rig.timer1.Enabled());
    QCOMPARE(rig.timer1.DueTick(), rig.clock.GetTickCount() + 300);
}

// No port opens: one start and one end per port, all at 300, 10 ms apart; then AllOK.
void tst_cAutoComm::nothingOpens() {
    Rig rig;
    rig.Start();
    rig.RunToEnd();
    QStringList expected;
    for (int port = 1; port <= 16; ++port) {
        const int t = 300 + (port - 1) * 10;
        expected << QStringLiteral("%1 start %2 300").arg(t).arg(port)
                 << QStringLiteral("%1 end %2 300 0").arg(t).arg(port);
    }
    expected << "460 allok";
    QCOMPARE(rig.events, expected);
    QCOMPARE(rig.ac->ComPort(), 17);
    QCOMPARE(rig.ac->DetectState(), 1);
    QVERIFY(!rig.timer1.Enabled());
    QCOMPARE(rig.timer1.Interval(), 10);
    QVERIFY(!rig.comm.PortOpen());
    QVERIFY(!rig.ac->Attached());
    // Two yields per probe that opened, one per probe that did not.
    QCOMPARE(rig.yields.yields, 16);
}

// COM1 opens but stays silent, COM2 does not open: the probe waits, the 10 ms gaps, the
// refused 56000 (only that rate skipped) and the line settings of every probe.
void tst_cAutoComm::walkTiming() {
    Rig rig;
    rig.lib.SetOpenable({1});
    rig.Start();
    rig.RunToEnd();
    const QStringList com1 = {
        "300 start 1 300",     "1500 end 1 300 0",    "1510 start 1 600",   "2110 end 1 600 0",
        "2120 start 1 1200",   "2420 end 1 1200 0",   "2430 start 1 2400",  "2580 end 1 2400 0",
        "2590 start 1 4800",   "2690 end 1 4800 0",   "2700 start 1 9600",  "2800 end 1 9600 0",
        "2810 start 1 19200",  "2910 end 1 19200 0",  "2920 start 1 38400", "3020 end 1 38400 0",
        "3030 start 1 56000",  "3030 end 1 56000 0",  "3040 start 1 57600", "3140 end 1 57600 0",
        "3150 start 1 115200", "3250 end 1 115200 0", "3260 start 2 300",   "3260 end 2 300 0",
        "3270 start 3 300",    "3270 end 3 300 0"};
    QCOMPARE(rig.events.mid(0, com1.size()), com1);
    QCOMPARE(rig.events.last(), QStringLiteral("3410 allok"));
    QCOMPARE(rig.events.size(), com1.size() + 2 * 13 + 1);

    // Ten probes went out on COM1, one per rate the connection accepts, each 8 bytes, each
    // at 1 stop bit, no parity, 8 data bits (mode 3); 56000 never reached the library.
    const QStringList ioctl = rig.lib.CallsNamed("sio_ioctl");
    const QStringList expectedIoctl = {
        "sio_ioctl(1,5,3)",  "sio_ioctl(1,6,3)",  "sio_ioctl(1,7,3)",  "sio_ioctl(1,9,3)",
        "sio_ioctl(1,10,3)", "sio_ioctl(1,12,3)", "sio_ioctl(1,13,3)", "sio_ioctl(1,14,3)",
        "sio_ioctl(1,15,3)", "sio_ioctl(1,16,3)"};
    QCOMPARE(ioctl, expectedIoctl);
    QCOMPARE(rig.lib.CallsNamed("sio_write"), QStringList(10, QStringLiteral("sio_write(1,8)")));
    ByteBuffer tenProbes;
    for (int i = 0; i < 10; ++i) {
        tenProbes.insert(tenProbes.end(), kProbe.begin(), kProbe.end());
    }
    QCOMPARE(rig.lib.port(1).written, tenProbes);
    QVERIFY(!rig.lib.port(1).open);
}

void tst_cAutoComm::replyEndsTheSearch_data() {
    QTest::addColumn<ByteBuffer>("reply");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("probesBefore");  // probes that ended without a reply first
    const ByteBuffer badCrc = {0x01, 0x03, 0x02, 0x00, 0xEB, 0xF8, 0x0C};
    // At 9600 and above the probe wait (100 ms) runs out before the connection reports the
    // burst (100..150 ms after the poll that read it): the reply must still count for the
    // rate that drew it.
    QTest::newRow("reply COM3 9600") << kReply << 3 << 9600 << 2 + 5;
    QTest::newRow("reply COM1 300") << kReply << 1 << 300 << 0;
    QTest::newRow("reply COM1 2400") << kReply << 1 << 2400 << 3;
    QTest::newRow("reply COM2 115200") << kReply << 2 << 115200 << 1 + 9 + 1;
    QTest::newRow("wrong CRC") << badCrc << 1 << 1200 << 2;
    QTest::newRow("one noise byte") << ByteBuffer{0xFF} << 16 << 300 << 15;
}

void tst_cAutoComm::replyEndsTheSearch() {
    QFETCH(ByteBuffer, reply);
    QFETCH(int, port);
    QFETCH(int, rate);
    QFETCH(int, probesBefore);
    Rig rig;
    rig.lib.SetOpenable({port});
    rig.Module(port, reply, {rate});
    rig.Start();
    rig.RunToEnd();

    const QString hex = QString::fromStdString(tvm::codec::GetHEXString(reply));
    const QStringList ends = rig.EventsFrom("end");
    QCOMPARE(ends.size(), probesBefore + 1);
    for (int i = 0; i < probesBefore; ++i) {
        QVERIFY2(ends[i].endsWith(" 0"), qPrintable(ends[i]));
    }
    const QStringList tail = rig.events.mid(rig.events.size() - 3);
    QCOMPARE(tail[0].section(' ', 1), QStringLiteral("recv %1").arg(hex));
    QCOMPARE(tail[1].section(' ', 1), QStringLiteral("end %1 %2 1").arg(port).arg(rate));
    QCOMPARE(tail[2].section(' ', 1), QStringLiteral("allok"));
    QCOMPARE(rig.lastReply, reply);
    QCOMPARE(rig.ac->ComPort(), port);
    QCOMPARE(rig.ac->Baudrate(), rate);
    QCOMPARE(rig.ac->DetectState(), 3);
    QVERIFY(!rig.timer1.Enabled());
    QCOMPARE(rig.timer1.Interval(), 300);
    QVERIFY(!rig.comm.PortOpen());
    QCOMPARE(rig.comm.DataLen(), 0);
}

// A handler that sets isContinue: every rate of COM1 draws a reply and each is reported
// with its own rate; after the last rate the walk goes on with COM2.
void tst_cAutoComm::continueWalksOnToTheNextPort() {
    Rig rig;
    rig.lib.SetOpenable({1});
    rig.Module(1, kReply);
    rig.continueAll = true;
    rig.Start();
    rig.RunToEnd();

    QStringList com1Ends;
    for (const QString& e : rig.EventsFrom("end 1 ")) {
        com1Ends.append(e.section(' ', 1));
    }
    const QStringList expected = {"end 1 300 1",   "end 1 600 1",   "end 1 1200 1",
                                  "end 1 2400 1",  "end 1 4800 1",  "end 1 9600 1",
                                  "end 1 19200 1", "end 1 38400 1", "end 1 56000 0",
                                  "end 1 57600 1", "end 1 115200 1"};
    QCOMPARE(com1Ends, expected);
    QCOMPARE(rig.EventsFrom("recv").size(), 10);
    const int last = static_cast<int>(rig.events.indexOf(QRegularExpression(".* end 1 115200 1")));
    QVERIFY(last >= 0);
    QCOMPARE(rig.events[last + 1].section(' ', 1), QStringLiteral("start 2 300"));
    QCOMPARE(rig.events.last().section(' ', 1), QStringLiteral("allok"));
    QCOMPARE(rig.ac->ComPort(), 17);
    QCOMPARE(rig.timer1.Interval(), 10);
}

// The connection's OnComm raised while the tick yields after sending: the tick handler then
// carries on and its own state and timer win.
void tst_cAutoComm::onCommDuringAYieldIsOverwritten() {
    Rig rig;
    rig.lib.SetOpenable({1});
    rig.Start();
    rig.yields.onYield = [&rig] {
        if (rig.lib.port(1).open) {
            rig.ac->oComm_OnComm();
            QCOMPARE(rig.ac->DetectState(), 3);
        }
    };
    rig.clock.Advance(300);
    QCOMPARE(rig.ac->DetectState(), 2);
    QCOMPARE(rig.timer1.Interval(), 1200);
    QCOMPARE(rig.timer1.DueTick(), 1500u);
}

// The detector let go of (Detach) or destroyed while one of its ticks yields, as when the
// window closes or a new search replaces it: the tick returns and nothing more happens.
void tst_cAutoComm::releasedDuringAYield_data() {
    QTest::addColumn<bool>("destroy");
    QTest::addColumn<bool>("afterSend");
    QTest::newRow("detach, first yield") << false << false;
    QTest::newRow("detach, second yield") << false << true;
    QTest::newRow("destroy, first yield") << true << false;
    QTest::newRow("destroy, second yield") << true << true;
}

void tst_cAutoComm::releasedDuringAYield() {
    QFETCH(bool, destroy);
    QFETCH(bool, afterSend);
    Rig rig;
    rig.lib.SetOpenable({1});
    rig.Start();
    const QPointer<cAutoComm> watch(rig.ac.get());
    rig.yields.onYield = [&] {
        if (rig.lib.port(1).open == afterSend) {
            destroy ? rig.ac.reset() : rig.ac->Detach();
        }
    };
    rig.clock.Advance(300);
    QCOMPARE(watch.isNull(), destroy);
    QCOMPARE(rig.events, QStringList{"300 start 1 300"});
    QCOMPARE(rig.lib.CallsNamed("sio_write").size(), afterSend ? qsizetype{1} : qsizetype{0});
    rig.clock.Advance(5000);
    QCOMPARE(rig.events, QStringList{"300 start 1 300"});
}

// After AllOK the detector is detached: a late burst on the connection wakes nothing.
void tst_cAutoComm::nothingAfterAllOK() {
    Rig rig;
    rig.lib.SetOpenable({1});
    rig.Module(1, kReply, {300});
    rig.Start();
    rig.RunToEnd();
    QVERIFY(rig.Finished());
    const int count = static_cast<int>(rig.events.size());
    QVERIFY(!rig.ac->Attached());

    QCOMPARE(rig.comm.OpenComm(1, 9600, 0, 0), 0);
    rig.lib.QueueRead(1, kReply);
    rig.clock.Advance(1000);
    QCOMPARE(rig.comm.DataLen(), static_cast<int>(kReply.size()));
    QCOMPARE(rig.events.size(), count);
    QVERIFY(!rig.timer1.Enabled());
    QCOMPARE(rig.ac->DetectState(), 3);
}

QTEST_GUILESS_MAIN(tst_cAutoComm)
#include "tst_cautocomm.moc"
