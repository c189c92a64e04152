// The main window's menu on the recording fake serial library and virtual time: where the
// context menu appears and what it holds, the shortcuts, the search entry against the hidden
// Command1, times in the monitor with their setting, and saving the monitor log.
#include "byte_text.h"
#include "cautocomm.h"
#include "file_size_limit.h"
#include "frm_main.h"
#include "trend_window.h"
#include "ui_frm_main.h"
#include "window_menu.h"
#include "window_rig.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <initializer_list>
#include <memory>

using tvm::WindowMenu;
using tvm::test::FileSizeLimit;
using tvm::test::Frame;
using tvm::test::HexOf;
using tvm::test::WindowRig;

namespace {

// The menu's own entries: theFormStaysAsItIs uses their count to show the monitor's popup holds
// more than these plus two separators.
const QStringList kOurEntries = {"Trend…", "Search for module", "Save monitor log…",
                                 "Times in monitor"};

// The window loaded, shown and active, with the save dialog replaced.
class Rig : public WindowRig {
public:
    // The port numbers go to WindowRig as openable. Most tests need port 1 only, while the search
    // comparison passes {2, 5}.
    explicit Rig(std::initializer_list<int> openable = {1}) : WindowRig(openable) {
        // Load fills window, and timesInMonitorIsStored resets it and calls Load again to stand
        // for a restart, so it must come before Menu() is read.
        Load();
        menu = window->Menu();
        // Replaces the save dialog: each call records "caption|suggested" in asked and returns
        // chosen, so the tests treat an empty chosen as a cancelled dialog.
        menu->SetFileChooser(
            [this](QWidget*, const QString& caption, const QString& suggested, const QString&) {
                asked << caption + QLatin1Char('|') + suggested;
                return chosen;
            });
        // A fixed moment for the menu, so every timed monitor line reads 09:08:07.006 and the
        // suggested log name is built from the same moment.
        menu->SetNow(
            [] { return QDateTime(QDate(2026, 12, 13), QTime(9, 8, 7, 6), Qt::LocalTime); });
        // Shown and activated so that key shortcuts can reach the window; shortcuts also waits for
        // the activation before typing.
        window->show();
        window->activateWindow();
    }

    // Right-clicks target (at its centre) as the platform delivers it, and returns the texts of
    // the menu that pops up ("" for a separator), or {"<no menu>"}.
    QStringList RightClick(QWidget* target) {
        // The timer below leaves this marker in place when no popup is active.
        QStringList texts{QStringLiteral("<no menu>")};
        // Queued before the event is sent: when the handler runs the menu in its own event loop,
        // this zero timer fires inside that loop, copies the entries and closes the popup so that
        // sendEvent returns.
        QTimer::singleShot(0, [&texts] {
            auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (popup == nullptr) {
                return;
            }
            texts.clear();
            // Separators become empty strings, which is why the expected lists hold "" where a
            // separator stands.
            for (QAction* action : popup->actions()) {
                texts << (action->isSeparator() ? QString() : action->text());
            }
            popup->close();
        });
        // The event carries the local centre, and the same point mapped to global coordinates for
        // where the popup opens.
        const QPoint at = target->rect().center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
        QApplication::sendEvent(target, &event);
        return texts;
    }

    void OpenPort() {
        // The first listed port at 9600 baud, opened through the button as the operator would.
        ui().ComboPort->setCurrentIndex(0);
        ui().Combt->setCurrentIndex(ui().Combt->findText(QStringLiteral("9600")));
        ui().cmdOpenPort->click();
    }

    // The form's own controls: the window's children and the frames' children.
    QSet<QWidget*> FormControls() const {
        // Keeps only widgets whose parent is the window or a QGroupBox. Deeper descendants, such
        // as the monitor's viewport, are left out, so comparing two snapshots shows whether
        // anything joined the form itself.
        QSet<QWidget*> controls;
        for (QWidget* widget : window->findChildren<QWidget*>()) {
            QWidget* parent = widget->parentWidget();
            if (parent == window.get() || qobject_cast<QGroupBox*>(parent) != nullptr) {
                controls.insert(widget);
            }
        }
        return controls;
    }

    // Lines end in CRLF, so a text ending with one leaves a final empty element, as
    // timesInMonitor's expected list shows.
    QStringList MonitorLines() const { return window->MonitorText().split(QStringLiteral("\r\n")); }

    // Read once in the constructor. After window.reset() and Load() it no longer points into the
    // live window, so timesInMonitorIsStored asks window->Menu() again.
    WindowMenu* menu = nullptr;
    QString chosen;
    // One entry per chooser call, so its size counts how often the save dialog was asked for.
    QStringList asked;
};

}  // namespace

class TstWindowMenu : public QObject {
    Q_OBJECT
private slots:
    void contextMenuWhereTheOperatorRightClicks_data();
    void contextMenuWhereTheOperatorRightClicks();
    void theFormStaysAsItIs();
    void shortcuts_data();
    void shortcuts();
    void searchEntryFollowsCommand1();
    void searchEntryRunsTheHiddenButtonsSearch();
    void timesInMonitor();
    void timesInMonitorIsStored();
    void saveMonitorLogWritesTheTextAsItStands();
    void failedSaveSaysWhyAndLosesNothing_data();
    void failedSaveSaysWhyAndLosesNothing();
    void trendWindowClosesWithTheMainWindow();
};

// Each row names a widget by object name; "frmMain" stands for the window itself.
void TstWindowMenu::contextMenuWhereTheOperatorRightClicks_data() {
    QTest::addColumn<QString>("target");
    QTest::newRow("window background") << "frmMain";
    QTest::newRow("frame") << "Frame3";
    QTest::newRow("frame with hidden parts") << "Frame1";
    QTest::newRow("button in a frame") << "Command8";
    QTest::newRow("title label") << "Label5";
    QTest::newRow("CLR button") << "Command23";
}

void TstWindowMenu::contextMenuWhereTheOperatorRightClicks() {
    QFETCH(QString, target);
    Rig rig;
    // findChild searches only descendants, never the object it is called on, so the window is
    // matched by name here.
    QWidget* widget = target == QLatin1String("frmMain") ? rig.window.get()
                                                         : rig.window->findChild<QWidget*>(target);
    QVERIFY(widget != nullptr);
    // The same five entries wherever the click lands, including the CLR button and a frame with
    // hidden parts.
    QCOMPARE(rig.RightClick(widget), (QStringList{"Trend…", "Search for module",
                                                  "Save monitor log…", "", "Times in monitor"}));
}

// The monitor keeps its own edit entries, ours follow them; nothing is added to the form.
void TstWindowMenu::theFormStaysAsItIs() {
    Rig rig;
    // Snapshot of the form's controls before any menu or trend window has opened.
    const QSet<QWidget*> before = rig.FormControls();
    const QStringList monitorMenu = rig.RightClick(rig.ui().txtMonitor->viewport());
    // The standard edit entries must be there besides our four and two separators, each appearing
    // once.
    QVERIFY(monitorMenu.size() > kOurEntries.size() + 2);
    QVERIFY(monitorMenu.filter(QStringLiteral("Copy")).size() == 1);
    QVERIFY(monitorMenu.filter(QStringLiteral("Select All")).size() == 1);
    // The last six entries are separator, our three, separator and the toggle, so ours follow the
    // standard ones.
    QCOMPARE(monitorMenu.mid(monitorMenu.size() - 6),
             (QStringList{"", "Trend…", "Search for module", "Save monitor log…", "",
                          "Times in monitor"}));
    // A right-click elsewhere and the trend opening both run before the second snapshot.
    rig.RightClick(rig.ui().Frame3);
    rig.menu->OpenTrend();
    QVERIFY(rig.menu->Trend() != nullptr);
    // A null parent makes the trend a top-level window, outside the form's children.
    QCOMPARE(rig.menu->Trend()->parentWidget(), nullptr);
    QCOMPARE(rig.FormControls(), before);
    // The window keeps its size after the menu and the trend have appeared.
    QCOMPARE(rig.window->size(), QSize(711, 546));
}

void TstWindowMenu::shortcuts_data() {
    QTest::addColumn<QString>("focus");
    QTest::newRow("monitor") << "txtMonitor";
    QTest::newRow("station address") << "Slaveaddr";
    QTest::newRow("port list") << "ComboPort";
}

void TstWindowMenu::shortcuts() {
    QFETCH(QString, focus);
    Rig rig;
    // Key clicks only reach window shortcuts once the window is active, and activation may arrive
    // later than show().
    QVERIFY(QTest::qWaitForWindowActive(rig.window.get()));
    auto* widget = rig.window->findChild<QWidget*>(focus);
    // Rows put focus on the monitor, a line edit and a combo box, so the shortcuts must fire
    // whichever kind has focus.
    widget->setFocus();
    QCOMPARE(QApplication::focusWidget(), widget);

    rig.chosen.clear();  // cancelled: nothing written
    // Ctrl+S asks once for a path, with the dialog caption first.
    QTest::keyClick(widget, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(rig.asked.size(), 1);
    QVERIFY(rig.asked[0].startsWith(QStringLiteral("Save monitor log|")));

    QTest::keyClick(widget, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(rig.window->PendingCode, -1);  // the search has started
    // A disabled Command1 confirms the search is running, as with a click on it.
    QVERIFY(!rig.ui().Command1->isEnabled());

    // Ctrl+T opens the trend window and shows it.
    QTest::keyClick(widget, Qt::Key_T, Qt::ControlModifier);
    QVERIFY(rig.menu->Trend() != nullptr);
    QVERIFY(rig.menu->Trend()->isVisible());
}

// Enabled exactly when Command1 is: not while the port is open, not while a search runs.
void TstWindowMenu::searchEntryFollowsCommand1() {
    Rig rig({1});
    QAction* search = rig.menu->SearchAction();
    QVERIFY(search->isEnabled());
    rig.OpenPort();
    QVERIFY(rig.window->Comm()->PortOpen());
    QVERIFY(!search->isEnabled());
    search->trigger();  // no effect while disabled
    // Nothing pending and, if the detector exists, it is idle, so the disabled entry started
    // nothing.
    QCOMPARE(rig.window->PendingCode, 0);
    QVERIFY(rig.window->AutoComm() == nullptr || rig.window->AutoComm()->DetectState() == 0);
    rig.ui().cmdClosePort->click();
    QVERIFY(search->isEnabled());

    // After the port closes, the entry is still in the window's popup.
    QVERIFY(rig.RightClick(rig.window.get()).contains(QStringLiteral("Search for module")));
    search->trigger();
    QVERIFY(!search->isEnabled());
    // Advances virtual time in 10 ms steps until the search re-enables Command1, capped at 200000
    // ms so that a stuck search fails the check below instead of looping.
    for (int t = 0; t < 200000 && !rig.ui().Command1->isEnabled(); t += 10) {
        rig.clock.Advance(10);
    }
    QVERIFY(rig.ui().Command1->isEnabled());
    // The entry comes back together with Command1.
    QVERIFY(search->isEnabled());

    // The port lost while open: Command1 comes back, and the entry with it.
    rig.OpenPort();
    QVERIFY(!search->isEnabled());
    // The fake library drops port 1, and 100 ms of virtual time lets the window notice the loss.
    rig.lib.Vanish(1);
    rig.clock.Advance(100);
    QVERIFY(!rig.window->Comm()->PortOpen());
    QVERIFY(search->isEnabled());
}

// The same search as a click on Command1: the same monitor lines, the same selections.
void TstWindowMenu::searchEntryRunsTheHiddenButtonsSearch() {
    // Runs one scenario in a fresh rig per route. It returns the monitor text, the chosen port and
    // rate, and every recorded library call, so the final comparison covers each write and setting
    // made.
    const auto run = [](bool byMenu) {
        Rig rig({2, 5});
        // The module on port 5 answers only while that port runs at 2400, so the search must step
        // through rates and ports until it reaches that pair.
        rig.lib.onWrite = [&rig](int port, const tvm::ByteBuffer&) {
            if (port == 5 && rig.lib.RateOf(5) == 2400) {
                rig.lib.QueueRead(5, {0x01, 0x03, 0x02, 0x00, 0xEB, 0xF8, 0x0B});
            }
        };
        if (byMenu) {
            rig.menu->SearchAction()->trigger();
        } else {
            QTest::mouseClick(rig.ui().Command1, Qt::LeftButton);
        }
        // The same capped wait as in searchEntryFollowsCommand1.
        for (int t = 0; t < 200000 && !rig.ui().Command1->isEnabled(); t += 10) {
            rig.clock.Advance(10);
        }
        return QStringList{rig.window->MonitorText(), rig.ui().ComboPort->currentText(),
                           rig.ui().Combt->currentText(), rig.lib.calls().join(QLatin1Char(';'))};
    };
    const QStringList byButton = run(false);
    const QStringList byMenu = run(true);
    QVERIFY(byButton[0].contains(QStringLiteral("完成检测: COM-5, 波特率 = 2400, 通讯正常")));
    QCOMPARE(byButton[1], QStringLiteral("COM5"));
    QCOMPARE(byButton[2], QStringLiteral("2400"));
    // Identical down to each library call, not just the result shown.
    QCOMPARE(byMenu, byButton);
}

void TstWindowMenu::timesInMonitor() {
    Rig rig;
    // A checkable toggle that starts off.
    QAction* times = rig.menu->TimesAction();
    QVERIFY(times->isCheckable());
    QVERIFY(!times->isChecked());
    // Written while the toggle is off, so it stays without a time.
    rig.window->AddMonitorLine(QStringLiteral("abc"));
    times->trigger();
    QVERIFY(rig.menu->MonitorTimes());
    // A line holding an embedded CRLF gets the time on each of its parts.
    rig.window->AddMonitorLine(QStringLiteral("receive: \r\n01 03 02 00 EB F8 0B"));
    rig.window->AddMonitorLine(QStringLiteral("检测完成!"));
    // Off again, so "def" is plain.
    times->trigger();
    rig.window->AddMonitorLine(QStringLiteral("def"));
    // The first line is the monitor's content from loading; the trailing "" follows the last CRLF.
    QCOMPARE(rig.MonitorLines(),
             (QStringList{"This software does not support 43000 baud rate", "abc",
                          "09:08:07.006 receive: ", "09:08:07.006 01 03 02 00 EB F8 0B",
                          "09:08:07.006 检测完成!", "def", ""}));

    // A frame sent by a button gets its time too.
    times->trigger();
    // The toggle is on again before Command8 sends, so the sending line carries the time too.
    rig.OpenPort();
    rig.ui().Command8->click();
    QVERIFY(rig.MonitorLines().contains(QStringLiteral("09:08:07.006 sending:") +
                                        HexOf(Frame(QStringLiteral("00 03 00 00 00 01")))));
}

// Stored under its own key; the port and rate positions are not touched.
void TstWindowMenu::timesInMonitorIsStored() {
    QString settingsFile;
    {
        Rig rig;
        // Port and rate positions are stored first, to show that the toggle leaves them alone.
        rig.Store(QStringLiteral("ComPort"), QStringLiteral("0"));
        rig.Store(QStringLiteral("Baudrate"), QStringLiteral("5"));
        rig.menu->TimesAction()->trigger();
        const auto settings = rig.services.openSettings();
        QCOMPARE(settings->value(QStringLiteral("Console/MonitorTimes")).toString(),
                 QStringLiteral("1"));
        QCOMPARE(rig.Stored(QStringLiteral("ComPort")).toString(), QStringLiteral("0"));
        QCOMPARE(rig.Stored(QStringLiteral("Baudrate")).toString(), QStringLiteral("5"));
        // Exactly two groups and three keys: the two stored values plus Console/MonitorTimes, so
        // the toggle writes nothing else.
        QCOMPARE(settings->childGroups(), (QStringList{"Config", "Console"}));
        QCOMPARE(settings->allKeys().size(), 3);

        // The next start reads it back.
        rig.window.reset();
        rig.Load();
        QVERIFY(rig.window->Menu()->MonitorTimes());
        // The setter stores at once: "0" is there before the window goes.
        rig.window->Menu()->SetMonitorTimes(false);
        QCOMPARE(settings->value(QStringLiteral("Console/MonitorTimes")).toString(),
                 QStringLiteral("0"));
        rig.window.reset();
        rig.Load();
        QVERIFY(!rig.window->Menu()->MonitorTimes());
    }
}

void TstWindowMenu::saveMonitorLogWritesTheTextAsItStands() {
    Rig rig;
    rig.window->AddMonitorLine(QStringLiteral("开始检测: COM-1, 波特率 = 300"));
    rig.window->AddMonitorLine(QStringLiteral("receive: \r\n01 03 02 00 EB F8 0B"));
    // Appended straight into the box, bypassing AddMonitorLine, so the save must take whatever
    // text the box holds.
    rig.ui().txtMonitor->appendPlainText(QStringLiteral("typed by hand"));  // the operator's own
    QTemporaryDir dir;
    rig.chosen = dir.filePath(QStringLiteral("log.txt"));
    rig.menu->SaveLogAction()->trigger();
    QCOMPARE(rig.asked.size(), 1);
    QVERIFY(rig.asked[0].startsWith(QStringLiteral("Save monitor log|")));
    // The suggested name comes from the fixed moment set in Rig.
    QVERIFY(rig.asked[0].endsWith(QStringLiteral("/tvm84h-monitor-2026-12-13_09-08-07.txt")));
    QFile file(rig.chosen);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // On platforms other than Windows each CRLF becomes LF, so the file uses the platform's line
    // end.
    QString expected = rig.window->MonitorText();
#ifndef Q_OS_WIN
    expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
#endif
    const QByteArray bytes = file.readAll();
    QCOMPARE(bytes, expected.toUtf8());
    QVERIFY(bytes.contains("\xe5\xbc\x80\xe5\xa7\x8b"));  // 开始 in UTF-8
    QVERIFY(bytes.contains("typed by hand"));
    // A successful save shows no message box.
    QVERIFY(rig.boxes.shown.isEmpty());
    // The next save suggests the same folder.
    QVERIFY(rig.menu->SuggestedLogPath().startsWith(dir.path() + QLatin1Char('/')));
}

void TstWindowMenu::failedSaveSaysWhyAndLosesNothing_data() {
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("reason");
    // Each row gives a target under the temporary folder and the system's reason text. "missing"
    // is never created, "folder" is a directory, and old.txt is a file, so a path under it fails.
    QTest::newRow("missing folder") << "missing/log.txt"
                                    << "No such file or directory";
    QTest::newRow("onto a folder") << "folder"
                                   << "Filename refers to a directory";
    QTest::newRow("under a file") << "old.txt/log.txt"
                                  << "Not a directory";
    // Writes over old.txt itself under a 4096-byte limit. The 400 lines below are 33 bytes each
    // with CRLF, 13200 bytes, well past it.
    QTest::newRow("file size limit") << "old.txt"
                                     << "File too large";
}

void TstWindowMenu::failedSaveSaysWhyAndLosesNothing() {
    QFETCH(QString, where);
    QFETCH(QString, reason);
    Rig rig;
    for (int i = 0; i < 400; ++i) {
        rig.window->AddMonitorLine(QStringLiteral("sending:00 03 00 00 00 01 84 0A"));
    }
    const QString monitor = rig.window->MonitorText();
    QTemporaryDir dir;
    // The folder and old.txt are made here for the rows to hit.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QFile old(dir.filePath(QStringLiteral("old.txt")));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("the earlier log\n");
    old.close();
    rig.chosen = dir.filePath(where);
    {
        // Lives only within this block around the save; the other rows leave it empty.
        std::unique_ptr<FileSizeLimit> limit;
        if (reason == QLatin1String("File too large")) {
            limit = std::make_unique<FileSizeLimit>(4096);
            // Applying the limit must succeed, or the row would test nothing.
            QVERIFY(limit->ok());
        }
        rig.menu->SaveLogAction()->trigger();
    }
    QCOMPARE(rig.boxes.shown.size(), 1);
    // The message gives the chosen path with native separators and the reason.
    QCOMPARE(rig.boxes.shown[0].text,
             QStringLiteral("Could not save the monitor log to %1: %2.\nThe monitor keeps its last "
                            "10000 lines; choose another place.")
                 .arg(QDir::toNativeSeparators(rig.chosen), reason));
    // The box belongs to the main window.
    QCOMPARE(rig.boxes.shown[0].owner.data(), rig.window.get());
    QCOMPARE(rig.window->MonitorText(), monitor);
    QVERIFY(old.open(QIODevice::ReadOnly));
    // old.txt keeps its contents, even in the row that targets it.
    QCOMPARE(old.readAll(), QByteArray("the earlier log\n"));
    // Hidden files are listed too, so a dot-named temporary would show up here.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{"old.txt"});  // no temporary file left behind
}

void TstWindowMenu::trendWindowClosesWithTheMainWindow() {
    Rig rig;
    rig.menu->TrendAction()->trigger();
    tvm::trend::TrendWindow* trend = rig.menu->Trend();
    QVERIFY(trend->isVisible());
    QCOMPARE(trend->windowTitle(), QStringLiteral("Temperature and humidity trend"));
    // A second trigger reuses the window already open.
    rig.menu->TrendAction()->trigger();  // again: the same window
    QCOMPARE(rig.menu->Trend(), trend);
    // Closing the main window hides the trend window with it.
    rig.window->close();
    QVERIFY(!trend->isVisible());
}

QTEST_MAIN(TstWindowMenu)
#include "tst_window_menu.moc"
