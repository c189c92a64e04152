// "Search for module" from the context menu, end to end: the main window on the Qt serial
// layer with real timers, two silent pseudo-terminals as COM1 and COM2 and the device
// simulator at 19200 bit/s as COM3, in a private port directory. The search started from the
// menu must be the hidden Command1's search: the same monitor lines, the same choice of port
// and rate.
#include "frm_main.h"
#include "pty_pair.h"
#include "pty_window_rig.h"
#include "sim_harness.h"
#include "ui_frm_main.h"
#include "window_menu.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using tvm::test::PtyPair;
using tvm::test::SimProcess;

namespace {

struct Outcome {
    QStringList lines;  // monitor lines the search wrote
    QString port;
    QString rate;
};

}  // namespace

class TstSearchMenuPty : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void menuSearchIsTheHiddenButtonsSearch();

private:
    // Runs one search started by start() and waits for its end.
    Outcome Search(const std::function<void()>& start);
    // Right-clicks the window's background and picks "Search for module" from the menu.
    void PickSearchFromTheContextMenu();

    QTemporaryDir ports_;
    PtyPair silent1_;
    PtyPair silent2_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<tvm::test::PtyWindowRig> rig_;
};

void TstSearchMenuPty::initTestCase() {
    QVERIFY(silent1_.ok() && silent2_.ok());
    QVERIFY(!silent1_.Publish(ports_.path().toStdString(), 1).empty());
    QVERIFY(!silent2_.Publish(ports_.path().toStdString(), 2).empty());
    sim_ = std::make_unique<SimProcess>(
        QStringList{"--port-dir", ports_.path(), "--com", "3", "--baud", "19200", "--no-drift"});
    QVERIFY2(sim_->Start(), qPrintable(sim_->Error()));
    rig_ = std::make_unique<tvm::test::PtyWindowRig>(ports_.path());
    rig_->Load();
    rig_->window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig_->window.get()));
    QCOMPARE(rig_->ui().ComboPort->count(), 3);
}

void TstSearchMenuPty::cleanupTestCase() {
    rig_.reset();
    sim_.reset();
}

Outcome TstSearchMenuPty::Search(const std::function<void()>& start) {
    tvm::frmMain& window = *rig_->window;
    window.ui().ComboPort->setCurrentIndex(0);
    window.ui().Combt->setCurrentIndex(0);
    const QString before = window.MonitorText();
    start();
    Outcome out;
    if (window.ui().Command1->isEnabled()) {
        out.lines << QStringLiteral("<the search did not start>");
        return out;
    }
    if (!QTest::qWaitFor([&window] { return window.ui().Command1->isEnabled(); }, 60000)) {
        out.lines << QStringLiteral("<the search did not end within 60 s>");
        return out;
    }
    out.lines = window.MonitorText().mid(before.size()).split(QStringLiteral("\r\n"));
    out.port = window.ui().ComboPort->currentText();
    out.rate = window.ui().Combt->currentText();
    return out;
}

void TstSearchMenuPty::PickSearchFromTheContextMenu() {
    QWidget* background = rig_->window.get();
    QTimer::singleShot(0, [] {
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (popup == nullptr) {
            return;
        }
        for (QAction* action : popup->actions()) {
            if (action->text() == QLatin1String("Search for module")) {
                popup->close();
                action->trigger();
                return;
            }
        }
        popup->close();
    });
    const QPoint at(680, 20);  // right of the title, on the window itself
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, background->mapToGlobal(at));
    QApplication::sendEvent(background, &event);
}

void TstSearchMenuPty::menuSearchIsTheHiddenButtonsSearch() {
    const Outcome byButton =
        Search([this] { QTest::mouseClick(rig_->ui().Command1, Qt::LeftButton); });
    const Outcome byMenu = Search([this] { PickSearchFromTheContextMenu(); });

    // Silent ports time out at every rate they open at; the simulator answers at 19200.
    QVERIFY(byButton.lines.contains(QStringLiteral("完成检测: COM-1, 波特率 = 300, 通讯超时")));
    QVERIFY(byButton.lines.contains(QStringLiteral("完成检测: COM-2, 波特率 = 38400, 通讯超时")));
    QVERIFY(byButton.lines.contains(QStringLiteral("完成检测: COM-3, 波特率 = 9600, 通讯超时")));
    const QStringList tail = {QStringLiteral("完成检测: COM-3, 波特率 = 19200, 通讯正常"),
                              QStringLiteral("检测完成!"), QString()};
    QCOMPARE(byButton.lines.mid(byButton.lines.size() - 3), tail);
    QCOMPARE(byButton.port, QStringLiteral("COM3"));
    QCOMPARE(byButton.rate, QStringLiteral("19200"));

    QCOMPARE(byMenu.lines, byButton.lines);
    QCOMPARE(byMenu.port, byButton.port);
    QCOMPARE(byMenu.rate, byButton.rate);
    QVERIFY(!rig_->window->Comm()->PortOpen());
    QVERIFY(rig_->window->Menu()->SearchAction()->isEnabled());
    QCOMPARE(rig_->boxes.Texts(), QStringList{});
}

QTEST_MAIN(TstSearchMenuPty)
#include "tst_search_menu_pty.moc"
