// The main window's load steps, port controls, stored choices, monitor and unload, on the
// recording serial library and virtual time.
#include "pcomm.h"
#include "ui_frm_main.h"
#include "window_rig.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace tvm::test {
namespace {

QStringList Entries(const QComboBox& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i) {
        out.append(list.itemText(i));
    }
    return out;
}

// Enabled states of the port controls, in the order ComboPort, cmdOpenPort, cmdClosePort,
// Combt, StopBit, Parity, Command1.
QList<bool> PortControlStates(Ui::frmMain& ui) {
    return {ui.ComboPort->isEnabled(), ui.cmdOpenPort->isEnabled(), ui.cmdClosePort->isEnabled(),
            ui.Combt->isEnabled(),     ui.StopBit->isEnabled(),     ui.Parity->isEnabled(),
            ui.Command1->isEnabled()};
}
const QList<bool> kClosedStates = {true, true, false, true, true, true, true};
const QList<bool> kOpenStates = {false, false, true, false, false, false, false};

void Click(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
}

// The ways the operator drops a list down: a click, F4, Alt+Down, Space.
enum class DropDownBy { Click, F4, AltDown, Space };

void DropDown(QComboBox* list, DropDownBy by) {
    list->setFocus();
    switch (by) {
        case DropDownBy::Click:
            QTest::mouseClick(list, Qt::LeftButton);
            break;
        case DropDownBy::F4:
            QTest::keyClick(list, Qt::Key_F4);
            break;
        case DropDownBy::AltDown:
            QTest::keyClick(list, Qt::Key_Down, Qt::AltModifier);
            break;
        case DropDownBy::Space:
            QTest::keyClick(list, Qt::Key_Space);
            break;
    }
}

}  // namespace
}  // namespace tvm::test

Q_DECLARE_METATYPE(tvm::test::DropDownBy)

namespace tvm::test {

class TstPortControls : public QObject {
    Q_OBJECT
private slots:
    void firstStartSelectsFirstPortAnd300();
    void loadRunsItsStepsInOrderAndWarnsOnceWithoutPorts();
    void portEntriesNameTheirNumberAndShowTheirDevice();
    void openAndClose_data();
    void openAndClose();
    void listPositionsGiveTheLineSettings_data();
    void listPositionsGiveTheLineSettings();
    void storedChoicesComeBackAtTheNextStart();
    void storedValuesThatAreNotPositionsLeaveNoSelection_data();
    void storedValuesThatAreNotPositionsLeaveNoSelection();
    void openWithoutASelectionKeepsThePortClosed_data();
    void openWithoutASelectionKeepsThePortClosed();
    void monitorAppendsLinesAndKeepsTheCaretAtTheEnd();
    void clrLeavesASingleSpace();
    void closingTheWindowClosesThePortAndReleasesBoth();
    void aVanishedDeviceLeavesThePortClosedState();
    void theListIsTakenAgainWhenItDropsDown_data();
    void theListIsTakenAgainWhenItDropsDown();
    void theListStaysWhileThePortIsOpen();
};

void TstPortControls::firstStartSelectsFirstPortAnd300() {
    WindowRig rig({2, 5});
    Ui::frmMain& ui = rig.Load().ui();
    QCOMPARE(ui.ComboPort->currentText(), u"COM2"_s);
    QCOMPARE(ui.Combt->currentText(), u"300"_s);
    QCOMPARE(ui.StopBit->currentText(), u"1"_s);
    QCOMPARE(ui.Parity->currentText(), u"None"_s);
    QCOMPARE(PortControlStates(ui), kClosedStates);
    QVERIFY(rig.boxes.shown.isEmpty());
    QVERIFY(rig.window->AllowMonitor);
    QCOMPARE(rig.window->PendingCode, 0);
    QVERIFY(rig.window->AutoComm() != nullptr);
    // Nothing is written at load.
    QVERIFY(!rig.Stored(u"ComPort"_s).isValid());
}

// The box comes during load, before the window is shown: after the line-setting lists and
// the connection are set up (steps 3-5) and before the stored rate is read (step 8).
void TstPortControls::loadRunsItsStepsInOrderAndWarnsOnceWithoutPorts() {
    WindowRig rig({});
    rig.Store(u"Baudrate"_s, u"5"_s);
    bool checked = false;
    rig.boxes.onShow = [&rig, &checked] {
        // No owner: the window does not exist for the operator yet.
        QVERIFY(rig.boxes.shown.last().owner == nullptr);
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget* top : windows) {
            auto* main = qobject_cast<frmMain*>(top);
            if (main == nullptr) {
                continue;
            }
            QVERIFY(!main->isVisible());
            Ui::frmMain& ui = main->ui();
            QCOMPARE(ui.StopBit->currentIndex(), 0);
            QCOMPARE(ui.Parity->currentIndex(), 0);
            QCOMPARE(main->PollTimer()->Interval(), 50);
            QVERIFY(!ui.cmdClosePort->isEnabled());
            QCOMPARE(ui.ComboPort->count(), 0);
            QCOMPARE(ui.Combt->currentIndex(), -1);
            checked = true;
        }
    };
    Ui::frmMain& ui = rig.Load().ui();
    QVERIFY(checked);
    QCOMPARE(rig.boxes.shown.size(), 1);
    QCOMPARE(rig.boxes.shown[0].text, u"Serial port not found!"_s);
    QCOMPARE(rig.boxes.shown[0].title, u"warn"_s);
    QCOMPARE(rig.boxes.shown[0].icon, MsgIcon::Information);
    QCOMPARE(ui.ComboPort->count(), 0);
    QCOMPARE(ui.Combt->currentText(), u"9600"_s);

    // The window works, but Open has nothing to open and stores nothing.
    rig.window->show();
    rig.lib.calls().clear();
    Click(ui.cmdOpenPort);
    QVERIFY(rig.lib.CallsNamed(u"sio_open"_s).isEmpty());
    QVERIFY(!rig.Stored(u"ComPort"_s).isValid());
    QCOMPARE(PortControlStates(ui), kClosedStates);
}

void TstPortControls::portEntriesNameTheirNumberAndShowTheirDevice() {
    WindowRig rig({1, 3, 12});
    Ui::frmMain& ui = rig.Load().ui();
    rig.window->show();
    QCOMPARE(Entries(*ui.ComboPort), QStringList({u"COM1"_s, u"COM3"_s, u"COM12"_s}));
    QCOMPARE(ui.ComboPort->itemData(0, Qt::ToolTipRole).toString(), u"fake1"_s);
    QCOMPARE(ui.ComboPort->itemData(2, Qt::ToolTipRole).toString(), u"fake12"_s);

    ui.ComboPort->setCurrentIndex(2);
    rig.lib.calls().clear();
    Click(ui.cmdOpenPort);
    QVERIFY(rig.window->Comm()->PortOpen());
    QCOMPARE(rig.lib.CallsNamed(u"sio_open"_s), QStringList({u"sio_open(12)"_s}));
    QVERIFY(rig.lib.port(12).open);
}

void TstPortControls::openAndClose_data() {
    QTest::addColumn<int>("baudIndex");
    QTest::addColumn<QString>("trouble");  // "", "busy" or the name of a failing call
    QTest::addColumn<bool>("opens");
    QTest::newRow("9600 opens") << 5 << QString() << true;
    QTest::newRow("115200 opens") << 11 << QString() << true;
    QTest::newRow("43000 is not supported") << 8 << QString() << false;
    QTest::newRow("56000 is not supported") << 9 << QString() << false;
    QTest::newRow("port held elsewhere") << 5 << u"busy"_s << false;
    QTest::newRow("line settings refused") << 5 << u"sio_ioctl"_s << false;
}

// Open and Close through the buttons: the controls follow the port, the choices are stored
// after every attempt, and hidden controls stay hidden.
void TstPortControls::openAndClose() {
    QFETCH(int, baudIndex);
    QFETCH(QString, trouble);
    QFETCH(bool, opens);
    WindowRig rig({1, 2});
    Ui::frmMain& ui = rig.Load().ui();
    rig.window->show();
    if (trouble == u"busy"_s) {
        rig.lib.port(1).open = true;
    } else if (!trouble.isEmpty()) {
        rig.lib.FailCall(trouble);
    }
    ui.Combt->setCurrentIndex(baudIndex);

    Click(ui.cmdOpenPort);
    QCOMPARE(rig.window->Comm()->PortOpen(), opens);
    QCOMPARE(PortControlStates(ui), opens ? kOpenStates : kClosedStates);
    QCOMPARE(rig.Stored(u"ComPort"_s).toString(), u"0"_s);
    QCOMPARE(rig.Stored(u"Baudrate"_s).toString(), QString::number(baudIndex));
    QVERIFY(ui.Command1->isHidden());

    Click(ui.cmdClosePort);
    QVERIFY(!rig.window->Comm()->PortOpen());
    QCOMPARE(PortControlStates(ui), kClosedStates);
    if (opens) {
        QVERIFY(!rig.lib.port(1).open);
    }
    QVERIFY(ui.Command1->isHidden());
}

void TstPortControls::listPositionsGiveTheLineSettings_data() {
    QTest::addColumn<int>("stopIndex");
    QTest::addColumn<int>("parityIndex");
    QTest::addColumn<int>("mode");
    QTest::newRow("1 None") << 0 << 0 << (sio::kBits8 | sio::kStop1 | sio::kParityNone);
    QTest::newRow("2 Odd") << 1 << 1 << (sio::kBits8 | sio::kStop2 | sio::kParityOdd);
    QTest::newRow("1 Even") << 0 << 2 << (sio::kBits8 | sio::kStop1 | sio::kParityEven);
    QTest::newRow("2 MASK") << 1 << 3 << (sio::kBits8 | sio::kStop2 | sio::kParityMark);
    QTest::newRow("1 SPACE") << 0 << 4 << (sio::kBits8 | sio::kStop1 | sio::kParitySpace);
}

void TstPortControls::listPositionsGiveTheLineSettings() {
    QFETCH(int, stopIndex);
    QFETCH(int, parityIndex);
    QFETCH(int, mode);
    WindowRig rig({4});
    Ui::frmMain& ui = rig.Load().ui();
    rig.window->show();
    ui.Combt->setCurrentIndex(6);
    ui.StopBit->setCurrentIndex(stopIndex);
    ui.Parity->setCurrentIndex(parityIndex);
    Click(ui.cmdOpenPort);
    QVERIFY(rig.lib.port(4).open);
    QCOMPARE(rig.lib.RateOf(4), 19200L);
    QCOMPARE(rig.lib.port(4).mode, mode);
}

void TstPortControls::storedChoicesComeBackAtTheNextStart() {
    WindowRig rig({1, 2, 7});
    {
        Ui::frmMain& ui = rig.Load().ui();
        rig.window->show();
        ui.ComboPort->setCurrentIndex(2);
        ui.Combt->setCurrentIndex(5);
        Click(ui.cmdOpenPort);
        QVERIFY(rig.window->Comm()->PortOpen());
        rig.window->close();
    }
    // Decimal text under Config.
    QCOMPARE(rig.Stored(u"ComPort"_s), QVariant(u"2"_s));
    QCOMPARE(rig.Stored(u"Baudrate"_s), QVariant(u"5"_s));

    Ui::frmMain& ui = rig.Load().ui();
    QCOMPARE(ui.ComboPort->currentText(), u"COM7"_s);
    QCOMPARE(ui.Combt->currentText(), u"9600"_s);
    QCOMPARE(ui.StopBit->currentIndex(), 0);
    QCOMPARE(ui.Parity->currentIndex(), 0);
}

void TstPortControls::storedValuesThatAreNotPositionsLeaveNoSelection_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");  // invalid: nothing stored
    QTest::addColumn<int>("expected");
    // Two ports are found; Combt has 12 entries.
    QTest::newRow("port missing") << u"ComPort"_s << QVariant() << 0;
    QTest::newRow("port last") << u"ComPort"_s << QVariant(u"1"_s) << 1;
    QTest::newRow("port beyond the list") << u"ComPort"_s << QVariant(u"3"_s) << -1;
    QTest::newRow("port count") << u"ComPort"_s << QVariant(u"2"_s) << -1;
    QTest::newRow("port negative") << u"ComPort"_s << QVariant(u"-1"_s) << -1;
    QTest::newRow("port not a number") << u"ComPort"_s << QVariant(u"COM1"_s) << -1;
    QTest::newRow("port fraction") << u"ComPort"_s << QVariant(u"1.5"_s) << -1;
    QTest::newRow("port empty") << u"ComPort"_s << QVariant(u""_s) << -1;
    QTest::newRow("port huge") << u"ComPort"_s << QVariant(u"99999999999"_s) << -1;
    QTest::newRow("rate missing") << u"Baudrate"_s << QVariant() << 0;
    QTest::newRow("rate last") << u"Baudrate"_s << QVariant(u"11"_s) << 11;
    QTest::newRow("rate beyond the list") << u"Baudrate"_s << QVariant(u"12"_s) << -1;
    QTest::newRow("rate as a rate") << u"Baudrate"_s << QVariant(u"9600"_s) << -1;
    QTest::newRow("rate words") << u"Baudrate"_s << QVariant(u"fast"_s) << -1;
    QTest::newRow("rate list value")
        << u"Baudrate"_s << QVariant(QStringList{u"1"_s, u"2"_s}) << -1;
}

void TstPortControls::storedValuesThatAreNotPositionsLeaveNoSelection() {
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    WindowRig rig({1, 2});
    if (stored.isValid()) {
        rig.Store(key, stored);
    }
    Ui::frmMain& ui = rig.Load().ui();
    QComboBox* list = key == u"ComPort"_s ? ui.ComboPort : ui.Combt;
    QCOMPARE(list->currentIndex(), expected);
    QVERIFY(rig.boxes.shown.isEmpty());
}

void TstPortControls::openWithoutASelectionKeepsThePortClosed_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("stores");
    // No port entry: Open does nothing at all.
    QTest::newRow("no port entry") << u"ComPort"_s << false;
    // No rate: nothing is opened; the positions are stored as they are (-1 for the rate,
    // which the next start reads as no selection again).
    QTest::newRow("no rate entry") << u"Baudrate"_s << true;
}

void TstPortControls::openWithoutASelectionKeepsThePortClosed() {
    QFETCH(QString, key);
    QFETCH(bool, stores);
    WindowRig rig({1, 2});
    rig.Store(key, u"99"_s);
    Ui::frmMain& ui = rig.Load().ui();
    rig.window->show();
    rig.lib.calls().clear();
    Click(ui.cmdOpenPort);
    QVERIFY(rig.lib.CallsNamed(u"sio_open"_s).isEmpty());
    QVERIFY(!rig.window->Comm()->PortOpen());
    QCOMPARE(PortControlStates(ui), kClosedStates);
    if (stores) {
        QCOMPARE(rig.Stored(u"ComPort"_s).toString(), u"0"_s);
        QCOMPARE(rig.Stored(u"Baudrate"_s).toString(), u"-1"_s);
    } else {
        QCOMPARE(rig.Stored(key).toString(), u"99"_s);
        QVERIFY(!rig.Stored(u"Baudrate"_s).isValid());
    }
}

void TstPortControls::monitorAppendsLinesAndKeepsTheCaretAtTheEnd() {
    WindowRig rig;
    frmMain& window = rig.Load();
    window.show();
    QPlainTextEdit* monitor = window.ui().txtMonitor;
    // The operator moved the caret to the start; a new line still lands at the end.
    QTextCursor start = monitor->textCursor();
    start.movePosition(QTextCursor::Start);
    monitor->setTextCursor(start);
    for (int i = 0; i < 40; ++i) {
        window.AddMonitorLine(u"sending:01 03 00 00 00 01 84 0A"_s);
    }
    window.AddMonitorLine(u"receive: 01 03 02 00 EB F9 CB"_s);
    const QString text = window.MonitorText();
    QVERIFY(text.startsWith(u"This software does not support 43000 baud rate\r\nsending:"_s));
    QVERIFY(text.endsWith(u"84 0A\r\nreceive: 01 03 02 00 EB F9 CB\r\n"_s));
    QCOMPARE(text.count(u"\r\n"_s), 42);
    QVERIFY(monitor->textCursor().atEnd());
    QCOMPARE(monitor->verticalScrollBar()->value(), monitor->verticalScrollBar()->maximum());
}

void TstPortControls::clrLeavesASingleSpace() {
    WindowRig rig;
    frmMain& window = rig.Load();
    window.show();
    window.AddMonitorLine(u"sending:01 03 00 00 00 01 84 0A"_s);
    Click(window.ui().Command23);
    QCOMPARE(window.MonitorText(), u" "_s);
    window.AddMonitorLine(u"abc"_s);
    QCOMPARE(window.MonitorText(), u" abc\r\n"_s);
    QVERIFY(window.ui().txtMonitor->textCursor().atEnd());
}

void TstPortControls::closingTheWindowClosesThePortAndReleasesBoth() {
    WindowRig rig({3});
    frmMain& window = rig.Load();
    window.show();
    Click(window.ui().cmdOpenPort);
    QVERIFY(rig.lib.port(3).open);
    window.Timer1Timer()->Start();  // a reply cycle under way
    rig.lib.calls().clear();
    QVERIFY(window.close());
    QVERIFY(!rig.lib.port(3).open);
    QVERIFY(rig.lib.calls().contains(u"sio_close(3)"_s));
    QVERIFY(window.Comm() == nullptr);
    QVERIFY(window.AutoComm() == nullptr);
    // Nothing polls a released connection, and nothing ticks on the closed window.
    QVERIFY(!window.PollTimer()->Enabled());
    QVERIFY(!window.Timer1Timer()->Enabled());
    rig.clock.Advance(1000);
}

// The adapter is pulled while the port is open: the window shows the port-closed state, as
// after Close, and says so in the monitor.
void TstPortControls::aVanishedDeviceLeavesThePortClosedState() {
    WindowRig rig({1, 2});
    frmMain& window = rig.Load();
    window.show();
    window.ui().ComboPort->setCurrentIndex(1);
    Click(window.ui().cmdOpenPort);
    QCOMPARE(PortControlStates(window.ui()), kOpenStates);
    rig.lib.Vanish(2);
    rig.clock.Advance(100);
    QVERIFY(!window.Comm()->PortOpen());
    QCOMPARE(PortControlStates(window.ui()), kClosedStates);
    QVERIFY(window.MonitorText().endsWith(u"\r\nSerial port lost: COM2\r\n"_s));
    // The operator can open it again once it is back.
    rig.lib.SetOpenable({1, 2});
    rig.lib.port(2).vanished = false;
    Click(window.ui().cmdOpenPort);
    QVERIFY(window.Comm()->PortOpen());
}

void TstPortControls::theListIsTakenAgainWhenItDropsDown_data() {
    QTest::addColumn<QList<int>>("atLoad");  // openable ports when the window loads
    QTest::addColumn<int>("selected");       // entry selected before it drops down
    QTest::addColumn<QList<int>>("later");   // openable ports when it drops down
    QTest::addColumn<DropDownBy>("by");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("selection");  // "" for none
    QTest::newRow("none at load, one plugged in")
        << QList<int>{} << -1 << QList<int>{3} << DropDownBy::Click << QStringList{u"COM3"_s}
        << QString();
    QTest::newRow("one plugged in before the selected one")
        << QList<int>{4} << 0 << QList<int>{1, 4} << DropDownBy::Click
        << QStringList{u"COM1"_s, u"COM4"_s} << u"COM4"_s;
    QTest::newRow("the selected one pulled")
        << QList<int>{1, 4} << 1 << QList<int>{1} << DropDownBy::Click << QStringList{u"COM1"_s}
        << QString();
    QTest::newRow("another one pulled") << QList<int>{1, 4} << 1 << QList<int>{4}
                                        << DropDownBy::Click << QStringList{u"COM4"_s} << u"COM4"_s;
    QTest::newRow("unchanged, F4") << QList<int>{1, 4} << 0 << QList<int>{1, 4} << DropDownBy::F4
                                   << QStringList{u"COM1"_s, u"COM4"_s} << u"COM1"_s;
    QTest::newRow("plugged in, Alt+Down")
        << QList<int>{1} << 0 << QList<int>{1, 2} << DropDownBy::AltDown
        << QStringList{u"COM1"_s, u"COM2"_s} << u"COM1"_s;
    QTest::newRow("plugged in, Space")
        << QList<int>{1} << 0 << QList<int>{1, 2} << DropDownBy::Space
        << QStringList{u"COM1"_s, u"COM2"_s} << u"COM1"_s;
}

// Ports come and go while the window is open: the list shows the ports of the moment each
// time it drops down, with their devices, and keeps the operator's choice where it can.
// The stored choice is not touched, and Open then opens what the list shows.
void TstPortControls::theListIsTakenAgainWhenItDropsDown() {
    QFETCH(QList<int>, atLoad);
    QFETCH(int, selected);
    QFETCH(QList<int>, later);
    QFETCH(DropDownBy, by);
    QFETCH(QStringList, entries);
    QFETCH(QString, selection);
    WindowRig rig;
    rig.lib.SetOpenable({});
    for (const int port : atLoad) {
        rig.lib.port(port).openable = true;
    }
    Ui::frmMain& ui = rig.Load().ui();
    rig.window->show();
    ui.ComboPort->setCurrentIndex(selected);
    rig.lib.SetOpenable({});
    for (const int port : later) {
        rig.lib.port(port).openable = true;
    }

    DropDown(ui.ComboPort, by);
    QVERIFY(ui.ComboPort->view()->isVisible());
    QCOMPARE(Entries(*ui.ComboPort), entries);
    QCOMPARE(ui.ComboPort->currentText(), selection);
    for (int i = 0; i < entries.size(); ++i) {
        QCOMPARE(ui.ComboPort->itemData(i, Qt::ToolTipRole).toString(),
                 u"fake"_s + entries[i].mid(3));
    }
    // Every listed port was let go again.
    for (const int port : later) {
        QVERIFY(!rig.lib.port(port).open);
    }
    ui.ComboPort->hidePopup();
    QVERIFY(!rig.Stored(u"ComPort"_s).isValid());

    // A second drop-down with nothing changed keeps the list and the choice.
    ui.ComboPort->setCurrentIndex(static_cast<int>(entries.size()) - 1);
    DropDown(ui.ComboPort, by);
    QCOMPARE(Entries(*ui.ComboPort), entries);
    QCOMPARE(ui.ComboPort->currentText(), entries.last());
    ui.ComboPort->hidePopup();

    Click(ui.cmdOpenPort);
    QVERIFY(rig.window->Comm()->PortOpen());
    QCOMPARE(rig.window->Comm()->CommSettings().PortNo, entries.last().mid(3).toInt());
}

// The list belongs to the open port: opening the popup lists nothing and changes nothing.
void TstPortControls::theListStaysWhileThePortIsOpen() {
    WindowRig rig({1, 2});
    Ui::frmMain& ui = rig.Load().ui();
    rig.window->show();
    Click(ui.cmdOpenPort);
    QVERIFY(rig.window->Comm()->PortOpen());
    rig.lib.SetOpenable({1, 2, 3});
    rig.lib.calls().clear();
    // Disabled for the operator; a key sent to it anyway still lists nothing.
    QTest::mouseClick(ui.ComboPort, Qt::LeftButton);
    QTest::keyClick(ui.ComboPort, Qt::Key_F4);
    ui.ComboPort->hidePopup();
    QVERIFY(rig.lib.CallsNamed(u"sio_open"_s).isEmpty());
    QCOMPARE(Entries(*ui.ComboPort), (QStringList{u"COM1"_s, u"COM2"_s}));
    QCOMPARE(ui.ComboPort->currentText(), u"COM1"_s);
}

}  // namespace tvm::test

QTEST_MAIN(tvm::test::TstPortControls)
#include "tst_port_controls.moc"
