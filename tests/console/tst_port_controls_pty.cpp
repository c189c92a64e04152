// The port controls on the real path: the Qt serial layer, real timers, and a
// pseudo-terminal published as COM3 in a port directory of its own (no hardware, no real
// port, no user settings).
#include "pty_pair.h"
#include "pty_window_rig.h"
#include "qt_pcomm.h"
#include "ui_frm_main.h"

#include <QComboBox>
#include <QPushButton>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace tvm::test {

class TstPortControlsPty : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(ports_.isValid());
        qputenv(PortMap::kPortDirEnv, ports_.path().toLocal8Bit());
    }

    void openCloseAndLoseTheDevice();
    void aPortPublishedLaterIsListedWhenTheListDropsDown();

private:
    QTemporaryDir ports_;
};

void TstPortControlsPty::openCloseAndLoseTheDevice() {
    PtyPair pty;
    QVERIFY(pty.ok());
    QVERIFY(!pty.Publish(ports_.path().toStdString(), 3).empty());

    PtyWindowRig rig(ports_.path());
    rig.Store(u"Baudrate"_s, u"6"_s);
    frmMain& window = rig.Load();
    window.show();
    Ui::frmMain& ui = window.ui();
    QCOMPARE(ui.ComboPort->count(), 1);
    QCOMPARE(ui.ComboPort->currentText(), u"COM3"_s);
    QVERIFY(ui.ComboPort->itemData(0, Qt::ToolTipRole).toString().contains(u"COM3"_s));

    ui.StopBit->setCurrentIndex(1);
    ui.Parity->setCurrentIndex(2);
    QTest::mouseClick(ui.cmdOpenPort, Qt::LeftButton);
    QVERIFY(window.Comm()->PortOpen());
    QVERIFY(!ui.Combt->isEnabled());
    const PtyPair::LineSettings line = pty.Line();
    QVERIFY(line.ok);
    QCOMPARE(line.baud, 19200L);
    QCOMPARE(line.parity, 'E');
    QCOMPARE(line.stopBits, 2);

    QTest::mouseClick(ui.cmdClosePort, Qt::LeftButton);
    QVERIFY(!window.Comm()->PortOpen());
    QVERIFY(ui.cmdOpenPort->isEnabled());
    // Closed means released: another program could take the port now.
    {
        QtPComm other;
        QCOMPARE(other.sio_open(3), static_cast<int>(kSioOk));
        other.sio_close(3);
    }

    // Open again, then the device goes away: the next poll finds out.
    QTest::mouseClick(ui.cmdOpenPort, Qt::LeftButton);
    QVERIFY(window.Comm()->PortOpen());
    pty.CloseMaster();
    QTRY_VERIFY_WITH_TIMEOUT(!window.Comm()->PortOpen(), 2000);
    QVERIFY(ui.cmdOpenPort->isEnabled());
    QVERIFY(!ui.cmdClosePort->isEnabled());
    QVERIFY(ui.Combt->isEnabled());
    QVERIFY(window.MonitorText().endsWith(u"Serial port lost: COM3\r\n"_s));
    window.close();
}

// The real layer lists the port directory again: a pty published after the window loaded
// shows when the list drops down, and goes again once its device is gone.
void TstPortControlsPty::aPortPublishedLaterIsListedWhenTheListDropsDown() {
    PtyPair first;
    QVERIFY(first.ok());
    QVERIFY(!first.Publish(ports_.path().toStdString(), 3).empty());
    PtyWindowRig rig(ports_.path());
    frmMain& window = rig.Load();
    window.show();
    QComboBox* list = window.ui().ComboPort;
    QCOMPARE(list->count(), 1);

    const auto dropDown = [list] {
        QTest::mouseClick(list, Qt::LeftButton);
        QStringList entries;
        for (int i = 0; i < list->count(); ++i) {
            entries.append(list->itemText(i));
        }
        list->hidePopup();
        return entries;
    };
    PtyPair second;
    QVERIFY(second.ok());
    QVERIFY(!second.Publish(ports_.path().toStdString(), 5).empty());
    QCOMPARE(dropDown(), (QStringList{u"COM3"_s, u"COM5"_s}));
    QCOMPARE(list->currentText(), u"COM3"_s);
    QVERIFY(list->itemData(1, Qt::ToolTipRole).toString().contains(u"COM5"_s));

    second.CloseMaster();
    QCOMPARE(dropDown(), QStringList{u"COM3"_s});
    QCOMPARE(list->currentText(), u"COM3"_s);
    // Every port was let go: the listed one opens.
    QTest::mouseClick(window.ui().cmdOpenPort, Qt::LeftButton);
    QVERIFY(window.Comm()->PortOpen());
    window.close();
}

}  // namespace tvm::test

QTEST_MAIN(tvm::test::TstPortControlsPty)
#include "tst_port_controls_pty.moc"
