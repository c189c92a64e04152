// The automatic search end to end: the main window on the real serial layer, real timers,
// and a scripted module on the master side of a pseudo-terminal published as COM1 in a
// private port directory (the only port there, so the walk cannot reach a real port). The
// module reads the line settings from its side of the pty and answers only at one rate.
#include "frame_codec.h"
#include "frm_main.h"
#include "pty_pair.h"
#include "pty_window_rig.h"
#include "search_frames.h"
#include "ui_frm_main.h"

#include <QComboBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using tvm::ByteBuffer;
using tvm::test::kProbe;
using tvm::test::kReply;
using tvm::test::PtyPair;

namespace {

// Reads every frame the console sends, notes the rate the line ran at and the line shape,
// and answers with kReply when that rate is answerRate.
class ScriptedModule {
public:
    ScriptedModule(PtyPair& pty, long answerRate) : pty_(pty), answerRate_(answerRate) {
        notifier_ = std::make_unique<QSocketNotifier>(pty.MasterFd(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                         [this] { OnReadable(); });
    }

    QList<long> rates;   // the rate of each probe received, in order
    QStringList shapes;  // "8N1" per probe
    QList<ByteBuffer> frames;

private:
    void OnReadable() {
        const ByteBuffer got = pty_.ReadAvailable(0);
        pending_.insert(pending_.end(), got.begin(), got.end());
        while (pending_.size() >= kProbe.size()) {
            const ByteBuffer frame(pending_.begin(), pending_.begin() + 8);
            pending_.erase(pending_.begin(), pending_.begin() + 8);
            const PtyPair::LineSettings line = pty_.Line();
            frames.append(frame);
            rates.append(line.baud);
            shapes.append(QStringLiteral("%1%2%3")
                              .arg(line.dataBits)
                              .arg(QLatin1Char(line.parity))
                              .arg(line.stopBits));
            if (line.baud == answerRate_) {
                pty_.Write(kReply);
            }
        }
    }

    PtyPair& pty_;
    long answerRate_;
    ByteBuffer pending_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

class tst_SearchPty : public QObject {
    Q_OBJECT
private slots:
    void findsTheModuleAtItsRate();
};

void tst_SearchPty::findsTheModuleAtItsRate() {
    QTemporaryDir ports;
    PtyPair pty;
    QVERIFY(pty.ok());
    QVERIFY(!pty.Publish(ports.path().toStdString(), 1).empty());
    tvm::test::PtyWindowRig rig(ports.path());
    qunsetenv(tvm::PortMap::kPortDirEnv);
    QCOMPARE(rig.lib.Ports().PortDir(), ports.path());

    ScriptedModule module(pty, 9600);
    tvm::frmMain& window = rig.Load();
    window.show();
    QCOMPARE(window.ui().ComboPort->count(), 1);
    QCOMPARE(window.ui().Combt->currentText(), QStringLiteral("300"));
    const QString before = window.MonitorText();

    QTest::mouseClick(window.ui().Command1, Qt::LeftButton);
    QVERIFY(!window.ui().Command1->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(window.ui().Command1->isEnabled(), 30000);

    // One probe per rate up to the one that drew the answer, each 8 N 1, each the same frame.
    QCOMPARE(module.rates, (QList<long>{300, 600, 1200, 2400, 4800, 9600}));
    QCOMPARE(module.shapes, QStringList(6, QStringLiteral("8N1")));
    QCOMPARE(module.frames, QList<ByteBuffer>(6, kProbe));

    QStringList lines = window.MonitorText().mid(before.size()).split(QStringLiteral("\r\n"));
    lines.removeAll(QString());
    const QStringList expectedTail = {
        QStringLiteral("开始检测: COM-1, 波特率 = 9600"), QStringLiteral("receive: "),
        QStringLiteral("    01 03 02 00 EB F8 0B"),
        QStringLiteral("完成检测: COM-1, 波特率 = 9600, 通讯正常"), QStringLiteral("检测完成!")};
    QCOMPARE(lines.mid(lines.size() - expectedTail.size()), expectedTail);
    QCOMPARE(lines.size(), 5 * 2 + expectedTail.size());
    QCOMPARE(window.ui().ComboPort->currentText(), QStringLiteral("COM1"));
    QCOMPARE(window.ui().Combt->currentText(), QStringLiteral("9600"));
    QVERIFY(!window.Comm()->PortOpen());
    QCOMPARE(window.AutoComm(), nullptr);
    QCOMPARE(rig.boxes.Texts(), QStringList{});
}

QTEST_MAIN(tst_SearchPty)
#include "tst_search_pty.moc"
