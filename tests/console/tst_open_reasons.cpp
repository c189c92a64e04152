// Why Open left the port closed, and which ports the load left out and why: one monitor
// line each, after what the window did before (the port stays closed, the choices are
// stored, the load's box comes first). On the recording serial library, then over a
// pseudo-terminal that another opener holds.
#include "port_map.h"
#include "pty_pair.h"
#include "pty_window_rig.h"
#include "qt_pcomm.h"
#include "ui_frm_main.h"
#include "window_rig.h"

#include <QComboBox>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace tvm::test {
namespace {

const QString kDash = QString::fromUtf8("\u2014");

// The monitor's lines after its first (the load's own line), CR LF removed.
QStringList LinesAfterFirst(const frmMain& window) {
    QStringList lines = window.MonitorText().split(u"\r\n"_s, Qt::SkipEmptyParts);
    lines.removeFirst();
    return lines;
}

OpenFailureReason Reason(OpenFailure kind, const QString& device, const QString& group = {}) {
    OpenFailureReason why(kind, device);
    why.group = group;
    return why;
}

}  // namespace

class TstOpenReasons : public QObject {
    Q_OBJECT
private slots:
    void openFailureSaysWhy_data();
    void openFailureSaysWhy();
    void skippedPortsAreNamedAfterTheBox_data();
    void skippedPortsAreNamedAfterTheBox();
    void portHeldByAnotherOpener();
};

void TstOpenReasons::openFailureSaysWhy_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("rate");  // Combt's text; "" for no selection
    QTest::addColumn<QString>("line");
    QTest::newRow("permission denied")
        << "permission"
        << "9600"
        << u"COM3 (/dev/ttyUSB0): permission denied "_s + kDash +
               u" add your user to the group dialout and log in again"_s;
    QTest::newRow("in use") << "busy"
                            << "9600" << u"COM3: in use by another program"_s;
    QTest::newRow("device gone") << "gone"
                                 << "9600" << u"COM3 (/dev/ttyUSB9): no such device"_s;
    QTest::newRow("rate refused by the device")
        << "ioctl"
        << "115200"
        << u"COM3: the device refuses 115200 baud "_s + kDash + u" choose another baud rate"_s;
    QTest::newRow("43000, not in the rate table")
        << ""
        << "43000"
        << u"COM3: 43000 baud is not supported by this software "_s + kDash +
               u" choose another baud rate"_s;
    QTest::newRow("no rate chosen") << ""
                                    << "" << u"COM3: no baud rate chosen"_s;
}

void TstOpenReasons::openFailureSaysWhy() {
    QFETCH(QString, failure);
    QFETCH(QString, rate);
    QFETCH(QString, line);
    WindowRig rig({3});
    frmMain& window = rig.Load();
    window.show();
    Ui::frmMain& ui = window.ui();
    QCOMPARE(ui.ComboPort->currentText(), u"COM3"_s);
    if (failure == "permission") {
        rig.lib.Refuse(3, Reason(OpenFailure::kPermission, u"/dev/ttyUSB0"_s, u"dialout"_s));
    } else if (failure == "busy") {
        rig.lib.Refuse(3, Reason(OpenFailure::kInUse, {}));
    } else if (failure == "gone") {
        rig.lib.Refuse(3, Reason(OpenFailure::kNoDevice, u"/dev/ttyUSB9"_s));
    } else if (failure == "ioctl") {
        rig.lib.FailCall(u"sio_ioctl"_s);
    }
    ui.Combt->setCurrentIndex(ui.Combt->findText(rate));
    const QString before = window.MonitorText();

    QTest::mouseClick(ui.cmdOpenPort, Qt::LeftButton);
    // As before: closed, the controls as after Close, the choices stored, no box.
    QVERIFY(!window.Comm()->PortOpen());
    QVERIFY(ui.cmdOpenPort->isEnabled());
    QVERIFY(!ui.cmdClosePort->isEnabled());
    QVERIFY(ui.Combt->isEnabled());
    QCOMPARE(rig.Stored(u"ComPort"_s).toString(), u"0"_s);
    QCOMPARE(rig.Stored(u"Baudrate"_s).toString(), QString::number(ui.Combt->currentIndex()));
    QVERIFY(rig.boxes.shown.isEmpty());
    // And one line more, saying why.
    QCOMPARE(window.MonitorText(), before + line + u"\r\n"_s);

    // A successful open adds nothing.
    rig.lib.SetOpenable({3});
    rig.lib.failing().clear();
    ui.Combt->setCurrentIndex(ui.Combt->findText(u"9600"_s));
    const QString afterFailure = window.MonitorText();
    QTest::mouseClick(ui.cmdOpenPort, Qt::LeftButton);
    QVERIFY(window.Comm()->PortOpen());
    QCOMPARE(window.MonitorText(), afterFailure);
}

void TstOpenReasons::skippedPortsAreNamedAfterTheBox_data() {
    QTest::addColumn<QList<int>>("openable");
    QTest::addColumn<bool>("box");
    QTest::newRow("no port openable: box, then the reasons") << QList<int>{} << true;
    QTest::newRow("one port openable: no box, the reasons") << QList<int>{1} << false;
}

// Ports with a device that could not be opened are named, one line each, ascending; a
// number with no device is not.
void TstOpenReasons::skippedPortsAreNamedAfterTheBox() {
    QFETCH(QList<int>, openable);
    QFETCH(bool, box);
    WindowRig rig({});
    for (const int n : openable) {
        rig.lib.port(n).openable = true;
    }
    rig.lib.Refuse(4, Reason(OpenFailure::kPermission, u"/dev/ttyACM0"_s, u"uucp"_s));
    rig.lib.Refuse(2, Reason(OpenFailure::kInUse, u"/dev/ttyUSB0"_s));
    rig.lib.Refuse(7, Reason(OpenFailure::kNoDevice, u"/dev/ttyUSB3"_s));
    QStringList linesAtTheBox;
    rig.boxes.onShow = [&linesAtTheBox] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* main = qobject_cast<frmMain*>(top)) {
                linesAtTheBox = LinesAfterFirst(*main);
            }
        }
    };
    frmMain& window = rig.Load();
    QCOMPARE(rig.boxes.Texts(), box ? QStringList{u"Serial port not found!"_s} : QStringList{});
    QVERIFY(linesAtTheBox.isEmpty());
    const QStringList expected = {
        u"COM2 (/dev/ttyUSB0) not listed: in use by another program"_s,
        u"COM4 (/dev/ttyACM0) not listed: permission denied "_s + kDash +
            u" add your user to the group uucp and log in again"_s,
    };
    QCOMPARE(LinesAfterFirst(window), expected);
    QCOMPARE(window.ui().ComboPort->count(), static_cast<int>(openable.size()));
}

// Over the real layer: another program holds the console's only port. Open says so; a
// console started meanwhile shows its box and names the port.
void TstOpenReasons::portHeldByAnotherOpener() {
    QTemporaryDir ports;
    PtyPair pty;
    QVERIFY(pty.ok());
    QVERIFY(!pty.Publish(ports.path().toStdString(), 3).empty());
    const QString slave = QString::fromStdString(pty.SlavePath());
    PtyWindowRig rig(ports.path());
    frmMain& window = rig.Load();
    window.show();
    Ui::frmMain& ui = window.ui();
    QCOMPARE(ui.ComboPort->currentText(), u"COM3"_s);

    QtPComm other(std::make_unique<PortMap>(ports.path(), false, PortMap::Scanner{}));
    QCOMPARE(other.sio_open(3), static_cast<int>(kSioOk));
    QTest::mouseClick(ui.cmdOpenPort, Qt::LeftButton);
    QVERIFY(!window.Comm()->PortOpen());
    QCOMPARE(LinesAfterFirst(window),
             QStringList{u"COM3 ("_s + slave + u"): in use by another program"_s});

    PtyWindowRig second(ports.path());
    frmMain& late = second.Load();
    QCOMPARE(second.boxes.Texts(), QStringList{u"Serial port not found!"_s});
    QCOMPARE(LinesAfterFirst(late),
             QStringList{u"COM3 ("_s + slave + u") not listed: in use by another program"_s});
    late.close();

    other.sio_close(3);
    QTest::mouseClick(ui.cmdOpenPort, Qt::LeftButton);
    QVERIFY(window.Comm()->PortOpen());
    window.close();
}

}  // namespace tvm::test

QTEST_MAIN(tvm::test::TstOpenReasons)
#include "tst_open_reasons.moc"
