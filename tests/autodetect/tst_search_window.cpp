// The automatic search inside the main window: started by clicking the hidden Command1,
// over the recording fake serial library and virtual time. No real port, no user settings.
#include "cautocomm.h"
#include "ccomm.h"
#include "clock.h"
#include "frame_codec.h"
#include "frm_main.h"
#include "search_frames.h"
#include "ui_frm_main.h"
#include "window_rig.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <initializer_list>

using tvm::ByteBuffer;
using tvm::cAutoComm;
using tvm::GuiTimer;
using tvm::test::kProbe;
using tvm::test::kReply;

namespace {

const QString kReplyHex = QStringLiteral("01 03 02 00 EB F8 0B");

// The window loaded and shown on the fake library; ports openable at load are given to the
// constructor.
class Rig : public tvm::test::WindowRig {
public:
    explicit Rig(std::initializer_list<int> openable) : WindowRig(openable) {
        Load();
        window->show();
        monitorAtStart = window->MonitorText();
    }

    // A left click on Command1, which the window keeps hidden.
    void ClickSearch() { QTest::mouseClick(ui().Command1, Qt::LeftButton); }

    // Runs virtual time until "检测完成!" or maxMs.
    void RunToEnd(std::uint32_t maxMs = 200000) {
        for (std::uint32_t t = 0; t < maxMs && !Lines().contains(QStringLiteral("检测完成!"));
             t += 10) {
            clock.Advance(10);
        }
    }

    // Monitor lines written since the window loaded.
    QStringList Lines() const {
        QString added = window->MonitorText().mid(monitorAtStart.size());
        if (added.endsWith(QStringLiteral("\r\n"))) {
            added.chop(2);
        }
        return added.isEmpty() ? QStringList{} : added.split(QStringLiteral("\r\n"));
    }

    // A module on port that answers every probe sent at rate.
    void Module(int port, long rate) {
        lib.onWrite = [this, port, rate](int p, const ByteBuffer&) {
            if (p == port && lib.RateOf(p) == rate) {
                lib.QueueRead(p, kReply);
            }
        };
    }

    QString monitorAtStart;
};

QString StartLine(int port, int rate) {
    return QStringLiteral("开始检测: COM-%1, 波特率 = %2").arg(port).arg(rate);
}
QString EndLine(int port, int rate, bool ok) {
    return QStringLiteral("完成检测: COM-%1, 波特率 = %2, %3")
        .arg(port)
        .arg(rate)
        .arg(ok ? QStringLiteral("通讯正常") : QStringLiteral("通讯超时"));
}

}  // namespace

class tst_SearchWindow : public QObject {
    Q_OBJECT
private slots:
    void clickPreparesTheWindow();
    void noOpenablePort();
    void moduleAnswersAtOneRate_data();
    void moduleAnswersAtOneRate();
    void windowHandlerRunsFirstOnEveryTick();
    void secondClickReplacesARunningSearch();
    void deviceLostDuringTheSearch_data();
    void deviceLostDuringTheSearch();
};

void tst_SearchWindow::clickPreparesTheWindow() {
    Rig rig({1});
    rig.ui().CH1->setText(QStringLiteral("23.5"));
    rig.ui().just1->setText(QStringLiteral("-0.5"));
    rig.ui().fhGPRSaddr->setText(QStringLiteral("300"));
    rig.ui().bt->setCurrentIndex(5);
    rig.window->PendingCode = 2;
    QVERIFY(rig.ui().Command1->isHidden());
    rig.ClickSearch();

    QCOMPARE(rig.ui().CH1->text(), QStringLiteral(" "));
    QCOMPARE(rig.ui().just1->text(), QStringLiteral(" "));
    QCOMPARE(rig.ui().fhGPRSaddr->text(), QStringLiteral(" "));
    QCOMPARE(rig.ui().bt->currentIndex(), 0);
    QVERIFY(!rig.ui().Command1->isEnabled());
    QVERIFY(rig.ui().Command1->isHidden());
    QCOMPARE(rig.window->PendingCode, -1);
    const cAutoComm* detector = rig.window->AutoComm();
    QVERIFY(detector != nullptr);
    QCOMPARE(detector->ProbeData(), kProbe);
    QCOMPARE(detector->DetectState(), 1);
    QCOMPARE(rig.window->Timer1Timer()->Interval(), 300);
    QVERIFY(rig.window->Timer1Timer()->Enabled());

    // The first probe: 300 ms after the click, on COM1 at 300 bit/s.
    rig.clock.Advance(299);
    QVERIFY(rig.Lines().isEmpty());
    rig.clock.Advance(1);
    QCOMPARE(rig.Lines(), QStringList{StartLine(1, 300)});
    QCOMPARE(rig.lib.port(1).written, kProbe);
}

// No port opens: per port one start and one end line at 300, "通讯超时"; then "检测完成!".
// The window lets go of the detector, which goes only once control is back in the loop.
void tst_SearchWindow::noOpenablePort() {
    Rig rig({});
    QCOMPARE(rig.boxes.Texts(), QStringList{"Serial port not found!"});
    rig.ClickSearch();
    const QPointer<cAutoComm> detector(rig.window->AutoComm());
    QVERIFY(!detector.isNull());
    rig.RunToEnd();

    QStringList expected;
    for (int port = 1; port <= 16; ++port) {
        expected << StartLine(port, 300) << EndLine(port, 300, false);
    }
    expected << QStringLiteral("检测完成!");
    QCOMPARE(rig.Lines(), expected);
    QVERIFY(rig.ui().Command1->isEnabled());
    QVERIFY(rig.ui().Command1->isHidden());
    QCOMPARE(rig.window->Timer1Timer()->Interval(), 10);
    QVERIFY(!rig.window->Timer1Timer()->Enabled());
    QCOMPARE(rig.window->PendingCode, -1);
    QVERIFY(!rig.window->Comm()->PortOpen());

    QCOMPARE(rig.window->AutoComm(), nullptr);
    QVERIFY(!detector.isNull());
    QVERIFY(!detector->Attached());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(detector.isNull());
    rig.clock.Advance(5000);
    QCOMPARE(rig.Lines(), expected);
}

void tst_SearchWindow::moduleAnswersAtOneRate_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("listed");  // the port is in ComboPort (openable at load)
    QTest::newRow("COM3 9600") << 3 << 9600 << true;
    QTest::newRow("COM3 300") << 3 << 300 << true;
    QTest::newRow("COM3 115200") << 3 << 115200 << true;
    QTest::newRow("COM5 not listed") << 5 << 19200 << false;
}

// COM1 absent, COM2 open and silent, the module on the tested port: everything before the
// answering rate ends "通讯超时"; the answer selects the port and the rate.
void tst_SearchWindow::moduleAnswersAtOneRate() {
    QFETCH(int, port);
    QFETCH(int, rate);
    QFETCH(bool, listed);
    Rig rig = listed ? Rig({2, port}) : Rig({2});
    rig.lib.SetOpenable({2, port});
    rig.Module(port, rate);
    QCOMPARE(rig.ui().ComboPort->currentText(), QStringLiteral("COM2"));
    QCOMPARE(rig.ui().Combt->currentText(), QStringLiteral("300"));
    rig.ClickSearch();
    rig.RunToEnd();

    const QStringList lines = rig.Lines();
    QVERIFY(lines.size() >= 5);
    QCOMPARE(lines.first(), StartLine(1, 300));
    const QStringList tail = lines.mid(lines.size() - 5);
    const QStringList expectedTail = {StartLine(port, rate), QStringLiteral("receive: "),
                                      QStringLiteral("    ") + kReplyHex, EndLine(port, rate, true),
                                      QStringLiteral("检测完成!")};
    QCOMPARE(tail, expectedTail);
    for (const QString& line : lines.mid(0, lines.size() - 4)) {
        QVERIFY2(!line.startsWith(QStringLiteral("完成检测")) ||
                     line.endsWith(QStringLiteral("通讯超时")),
                 qPrintable(line));
    }
    QVERIFY(lines.contains(EndLine(2, 115200, false)));

    QCOMPARE(rig.ui().ComboPort->currentText(),
             listed ? QStringLiteral("COM%1").arg(port) : QStringLiteral("COM2"));
    QCOMPARE(rig.ui().Combt->currentText(), QString::number(rate));
    QVERIFY(rig.ui().Command1->isEnabled());
    QCOMPARE(rig.window->Timer1Timer()->Interval(), 300);
    QVERIFY(!rig.window->Timer1Timer()->Enabled());
    QCOMPARE(rig.window->PendingCode, -1);
    QVERIFY(!rig.window->Comm()->PortOpen());
    QCOMPARE(rig.window->AutoComm(), nullptr);
    QCOMPARE(rig.boxes.Texts(), QStringList{});
}

// Timer1 reaches the window's handler (which stops it) and the detector's (which starts it
// again wherever the walk goes on). Seen after both, on every tick but the last, the timer
// runs: the window's handler came first. In the other order the walk would stall.
void tst_SearchWindow::windowHandlerRunsFirstOnEveryTick() {
    Rig rig({1});
    rig.ClickSearch();
    GuiTimer* timer1 = rig.window->Timer1Timer();
    QList<bool> runningAfterTick;
    QObject probe;
    QObject::connect(timer1, &GuiTimer::Tick, &probe,
                     [&] { runningAfterTick.append(timer1->Enabled()); });
    rig.RunToEnd();

    QVERIFY(rig.Lines().endsWith(QStringLiteral("检测完成!")));
    // COM1 opens: eleven rates, then COM2..COM16, then the tick that ends the walk.
    QCOMPARE(runningAfterTick.size(), 10 * 2 + 1 + 15 + 1);
    QCOMPARE(runningAfterTick.count(true), runningAfterTick.size() - 1);
    QCOMPARE(runningAfterTick.last(), false);
}

// Command1 enabled again while a search runs (the port-closed state enables it) and clicked:
// the running detector is let go at once and the walk starts afresh on a new one.
void tst_SearchWindow::secondClickReplacesARunningSearch() {
    Rig rig({1});
    rig.ClickSearch();
    rig.clock.Advance(300 + 1200 + 10 + 100);  // COM1 @600 waiting
    const QPointer<cAutoComm> first(rig.window->AutoComm());
    QCOMPARE(first->DetectState(), 2);
    rig.ui().Command1->setEnabled(true);
    rig.ClickSearch();
    QVERIFY(rig.window->AutoComm() != first.data());
    QVERIFY(!first->Attached());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(first.isNull());
    rig.RunToEnd();

    const QStringList lines = rig.Lines();
    QCOMPARE(lines.mid(0, 4), (QStringList{StartLine(1, 300), EndLine(1, 300, false),
                                           StartLine(1, 600), StartLine(1, 300)}));
    QCOMPARE(lines.count(StartLine(1, 600)), 2);
    QCOMPARE(lines.count(QStringLiteral("检测完成!")), 1);
    QCOMPARE(lines.last(), QStringLiteral("检测完成!"));
}

void tst_SearchWindow::deviceLostDuringTheSearch_data() {
    QTest::addColumn<bool>("openPressed");  // Open pressed while the probe holds the port
    QTest::newRow("left alone") << false;
    QTest::newRow("Open pressed during the probe") << true;
}

// The adapter on COM1 is pulled while the first probe waits. The loss is logged; the search
// button and the line settings stay as the search had them while the walk goes on (COM1's
// wait runs out, COM1 no longer opens, COM2..COM16 follow). When the search is over, the
// port controls show the port-closed state.
void tst_SearchWindow::deviceLostDuringTheSearch() {
    QFETCH(bool, openPressed);
    Rig rig({1});
    const auto states = [&rig] {
        auto& ui = rig.ui();
        return QList<bool>{ui.ComboPort->isEnabled(),    ui.cmdOpenPort->isEnabled(),
                           ui.cmdClosePort->isEnabled(), ui.Combt->isEnabled(),
                           ui.StopBit->isEnabled(),      ui.Parity->isEnabled(),
                           ui.Command1->isEnabled()};
    };
    const QList<bool> closedStates = states();
    rig.ClickSearch();
    rig.clock.Advance(300);
    QCOMPARE(rig.lib.port(1).written, kProbe);
    if (openPressed) {
        QTest::mouseClick(rig.ui().cmdOpenPort, Qt::LeftButton);
    }
    const QList<bool> searchStates = states();
    QVERIFY(!searchStates.last());

    rig.lib.Vanish(1);
    rig.lib.port(1).openable = false;
    rig.clock.Advance(50);
    const QString lost = QStringLiteral("Serial port lost: COM1");
    QCOMPARE(rig.Lines(), (QStringList{StartLine(1, 300), lost}));
    QCOMPARE(states(), searchStates);

    rig.RunToEnd();
    const QStringList lines = rig.Lines();
    QCOMPARE(lines.mid(0, 6),
             (QStringList{StartLine(1, 300), lost, EndLine(1, 300, false), StartLine(1, 600),
                          EndLine(1, 600, false), StartLine(2, 300)}));
    QCOMPARE(lines.last(), QStringLiteral("检测完成!"));
    QVERIFY(!rig.window->Comm()->PortOpen());
    QCOMPARE(states(), closedStates);
}

QTEST_MAIN(tst_SearchWindow)
#include "tst_search_window.moc"
