// Start-up: Main, the splash's timelines on virtual time (the main window shown exactly
// once), its clicks, its link colours and layout, and opening the maker's address through a
// recording opener (no browser is started).
#include "frm_main.h"
#include "frm_splash.h"
#include "mod_open_file.h"
#include "module1.h"
#include "splash_picture.h"
#include "window_rig.h"

#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QSignalSpy>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace tvm::test {
namespace {

// Sends a move of the pointer without buttons, at pos in widget's coordinates.
void MoveOver(QWidget* widget, QPoint pos) {
    QMouseEvent move(QEvent::MouseMove, QPointF(pos), QPointF(widget->mapToGlobal(pos)),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &move);
}

void Activate(QWidget* widget) {
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(widget, &activate);
}

}  // namespace

class TstSplash : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void timeline_data();
    void timeline();
    void theCountWaitsForTheLoadsBox_data();
    void theCountWaitsForTheLoadsBox();
    void clicksOnTheStripAreNotClicksOnThePicture();
    void linkColours_data();
    void linkColours();
    void layout();
    void openUrl_data();
    void openUrl();
    void theProgramLastsWhileAWindowIsOpen();
    void settingsAreAddressedByTheProgramName_data();
    void settingsAreAddressedByTheProgramName();

private:
    // Records the addresses handed to the desktop instead of starting a browser.
    ModOpenFile::UrlOpener Recorder() {
        return [this](const QUrl& url) { opened_.append(url.toString()); };
    }

    std::unique_ptr<WindowRig> rig_;
    std::unique_ptr<Module1> module_;
    QStringList opened_;
};

void TstSplash::init() {
    Module1::AllowSplashTimer = false;
    opened_.clear();
    rig_ = std::make_unique<WindowRig>();
    rig_->services.openUrl = Recorder();
    module_ = std::make_unique<Module1>(rig_->services);
}

void TstSplash::cleanup() {
    module_.reset();
    rig_.reset();
}

void TstSplash::timeline_data() {
    QTest::addColumn<int>("actionAt");  // ms after the splash first became active
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("mainAt");    // when the main window is shown
    QTest::addColumn<int>("closedAt");  // when the splash closes; -1: still open at 5 s
    QTest::newRow("left alone") << -1 << QString() << 1500 << 2000;
    QTest::newRow("picture clicked at 0.5 s") << 500 << u"picture"_s << 500 << 500;
    QTest::newRow("picture clicked at 1.8 s") << 1800 << u"picture"_s << 1500 << 1800;
    QTest::newRow("link clicked at 1 s") << 1000 << u"link"_s << 1500 << 2000;
    QTest::newRow("active again at 1 s") << 1000 << u"activate"_s << 1500 << 2000;
    QTest::newRow("active again at 1.7 s") << 1700 << u"activate"_s << 1500 << -1;
}

void TstSplash::timeline() {
    QFETCH(int, actionAt);
    QFETCH(QString, action);
    QFETCH(int, mainAt);
    QFETCH(int, closedAt);

    module_->Main();
    QVERIFY(Module1::AllowSplashTimer);
    frmSplash* splash = module_->Splash();
    QVERIFY(splash->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(splash));
    QVERIFY(splash->Timer1Timer()->Enabled());

    int shownAt = -1;
    int closedSeenAt = -1;
    for (int t = 0; t <= 5000; t += 100) {
        if (t == actionAt) {
            if (action == u"picture"_s) {
                QTest::mouseClick(splash, Qt::LeftButton, {}, QPoint(400, 300));
            } else if (action == u"link"_s) {
                QTest::mouseClick(splash->labURL(), Qt::LeftButton);
            } else if (action == u"activate"_s) {
                Activate(splash);
            }
        }
        QCoreApplication::processEvents();
        if (shownAt < 0 && module_->MainWindowShows() > 0) {
            shownAt = t;
            QVERIFY(!Module1::AllowSplashTimer);
            QVERIFY(module_->MainWindow()->isVisible());
        }
        if (closedSeenAt < 0 && !splash->isVisible()) {
            closedSeenAt = t;
        }
        rig_->clock.Advance(100);
    }
    QCOMPARE(shownAt, mainAt);
    QCOMPARE(closedSeenAt, closedAt);
    QCOMPARE(module_->MainWindowShows(), 1);
    QVERIFY(module_->MainWindow()->isVisible());
    if (action == u"link"_s) {
        QCOMPARE(opened_, QStringList{u"http://www.example.com"_s});
    } else {
        QVERIFY(opened_.isEmpty());
    }

    if (closedAt < 0) {
        // Stopped: the count stands still until the picture is clicked.
        QVERIFY(!splash->Timer1Timer()->Enabled());
        QCOMPARE(splash->SplashTicks(), 17);
        QTest::mouseClick(splash, Qt::LeftButton, {}, QPoint(10, 10));
        QVERIFY(!splash->isVisible());
    } else {
        QVERIFY(!splash->Timer1Timer()->Enabled());
    }
    if (closedAt == 2000) {
        QCOMPARE(splash->SplashTicks(), 0);
    }
    QCOMPARE(module_->MainWindowShows(), 1);
}

void TstSplash::theCountWaitsForTheLoadsBox_data() {
    QTest::addColumn<int>("boxOpenMs");   // how long the operator takes to close the box
    QTest::addColumn<bool>("activated");  // the splash becomes active while the box is open
    QTest::addColumn<int>("closedAt");
    QTest::newRow("closed at once") << 0 << false << 2000;
    QTest::newRow("read for 2.7 s") << 2700 << false << 4700;
    QTest::newRow("splash active again under the box") << 2700 << true << 4700;
}

// No port at load: the main window's load holds "Serial port not found!" open from tick 15
// on. Time passes inside the box (its own event loop runs the timers); the splash keeps
// its count at 15 meanwhile and closes 0.5 s after the main window is shown.
void TstSplash::theCountWaitsForTheLoadsBox() {
    QFETCH(int, boxOpenMs);
    QFETCH(bool, activated);
    QFETCH(int, closedAt);
    rig_->lib.SetOpenable({});
    module_->Main();
    frmSplash* splash = module_->Splash();
    QVERIFY(QTest::qWaitForWindowActive(splash));

    int boxAt = -1;
    bool visibleAfterBox = false;
    std::int32_t ticksAfterBox = -1;
    rig_->boxes.onShow = [&] {
        boxAt = static_cast<int>(rig_->clock.GetTickCount());
        if (activated) {
            Activate(splash);
        }
        rig_->clock.Advance(static_cast<std::uint32_t>(boxOpenMs));
        visibleAfterBox = splash->isVisible();
        ticksAfterBox = splash->SplashTicks();
    };
    // FireNext, not Advance: the box's time, advanced inside a tick, must not be undone.
    int closedSeenAt = -1;
    for (int step = 0; step < 100 && closedSeenAt < 0; ++step) {
        QCoreApplication::processEvents();
        if (rig_->clock.FireNext(1000) == nullptr) {
            break;
        }
        if (!splash->isVisible()) {
            closedSeenAt = static_cast<int>(rig_->clock.GetTickCount());
        }
    }
    QCOMPARE(rig_->boxes.Texts(), QStringList{u"Serial port not found!"_s});
    QCOMPARE(boxAt, 1500);
    QVERIFY(visibleAfterBox);
    QCOMPARE(ticksAfterBox, 15);
    QCOMPARE(closedSeenAt, closedAt);
    QCOMPARE(module_->MainWindowShows(), 1);
    QVERIFY(module_->MainWindow()->isVisible());
}

// The strip, the banner and the link are not the picture: clicking them closes nothing.
void TstSplash::clicksOnTheStripAreNotClicksOnThePicture() {
    module_->Main();
    frmSplash* splash = module_->Splash();
    QTest::mouseClick(splash->Frame1(), Qt::LeftButton, {}, QPoint(5, 55));
    QTest::mouseClick(splash->Label1(), Qt::LeftButton);
    QTest::mouseClick(splash->labURL(), Qt::LeftButton);
    QVERIFY(splash->isVisible());
    QCOMPARE(module_->MainWindowShows(), 0);
    QCOMPARE(opened_.size(), 1);
    // A right click on the picture is not a click either.
    QTest::mouseClick(splash, Qt::RightButton, {}, QPoint(400, 300));
    QVERIFY(splash->isVisible());
}

void TstSplash::linkColours_data() {
    QTest::addColumn<QStringList>("moves");
    QTest::addColumn<QColor>("colour");  // invalid: the button-text colour it starts with
    QTest::newRow("untouched") << QStringList() << QColor();
    QTest::newRow("onto the link") << QStringList{u"link"_s} << QColor(0, 0, 255);
    QTest::newRow("link, then frame") << QStringList{u"link"_s, u"frame"_s} << QColor(0, 0, 0);
    QTest::newRow("link, then picture")
        << QStringList{u"link"_s, u"picture"_s} << QColor(0, 0, 255);
    QTest::newRow("link, then banner") << QStringList{u"link"_s, u"banner"_s} << QColor(0, 0, 255);
    QTest::newRow("frame, then link") << QStringList{u"frame"_s, u"link"_s} << QColor(0, 0, 255);
}

void TstSplash::linkColours() {
    QFETCH(QStringList, moves);
    QFETCH(QColor, colour);
    frmSplash splash(rig_->clock, [] {});
    splash.show();
    const QColor initial = splash.labURL()->palette().color(QPalette::ButtonText);
    for (const QString& where : moves) {
        if (where == u"link"_s) {
            MoveOver(splash.labURL(), splash.labURL()->rect().center());
        } else if (where == u"frame"_s) {
            MoveOver(splash.Frame1(), QPoint(5, 55));
        } else if (where == u"banner"_s) {
            MoveOver(splash.Label1(), QPoint(100, 8));
        } else {
            MoveOver(&splash, QPoint(400, 300));
        }
    }
    QCOMPARE(splash.LinkColor(), colour.isValid() ? colour : initial);
}

void TstSplash::layout() {
    frmSplash splash(rig_->clock, [] {});
    // Borderless, no taskbar button, fixed client area; the timer waits for activation.
    QVERIFY(splash.windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(splash.windowType(), Qt::Tool);
    QCOMPARE(splash.size(), QSize(801, 712));
    QCOMPARE(splash.minimumSize(), splash.maximumSize());
    QCOMPARE(splash.Timer1Timer()->Interval(), 100);
    QVERIFY(!splash.Timer1Timer()->Enabled());
    QCOMPARE(splash.SplashTicks(), 0);

    QCOMPARE(splash.Picture().size(), QSize(kSplashPictureWidth, kSplashPictureHeight));
    QCOMPARE(splash.Frame1()->geometry(), QRect(0, 642, 802, 67));
    QCOMPARE(splash.Frame1()->title(), u"版权信息"_s);
    QCOMPARE(splash.Label1()->geometry(), QRect(9, 18, 780, 19));
    QCOMPARE(splash.Label1()->text(),
             u"TVM84-H Temperature transmission module debugging software Example Sensor Works "
             "V1.0"_s);
    QCOMPARE(splash.Label1()->font().family(), u"SimSun"_s);
    QCOMPARE(splash.Label1()->font().pointSizeF(), 9.0);
    QCOMPARE(splash.labURL()->text(), u"www.example.com"_s);
    QCOMPARE(splash.labURL()->font().pointSizeF(), 9.0);
    QCOMPARE(splash.labURL()->pos(), QPoint(346, 36));
    QCOMPARE(splash.labURL()->size(), splash.labURL()->sizeHint());  // sized to its text
    QVERIFY(splash.labURL()->alignment().testFlag(Qt::AlignRight));

    // The picture is drawn unscaled at the top-left corner.
    splash.show();
    const QImage shown = splash.grab().toImage();
    const QImage picture = splash.Picture().toImage();
    for (const QPoint at : {QPoint(0, 0), QPoint(400, 300), QPoint(799, 640), QPoint(520, 200)}) {
        QCOMPARE(shown.pixelColor(at), picture.pixelColor(at));
    }
}

void TstSplash::openUrl_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("withDir");
    QTest::addColumn<QString>("expected");  // "" when nothing is opened
    QTest::newRow("web address") << u"www.example.com"_s << false << u"http://www.example.com"_s;
    QTest::newRow("full address") << u"https://example.com/a?b=1"_s << false
                                  << u"https://example.com/a?b=1"_s;
    QTest::newRow("file in the directory") << u"notes.txt"_s << true << u"file:notes.txt"_s;
    QTest::newRow("nothing") << QString() << false << QString();
}

void TstSplash::openUrl() {
    QFETCH(QString, file);
    QFETCH(bool, withDir);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QString directory;
    if (withDir) {
        QFile notes(dir.filePath(u"notes.txt"_s));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        directory = dir.path();
        expected = QUrl::fromLocalFile(dir.filePath(file)).toString();
    }
    ModOpenFile::OpenUrl(file, directory, ModOpenFile::kSwShowNoActivate, Recorder());
    QCOMPARE(opened_, expected.isEmpty() ? QStringList() : QStringList{expected});
}

// The splash keeps the program running while it is open, like the main window; the
// program ends once both are closed.
void TstSplash::theProgramLastsWhileAWindowIsOpen() {
    module_->Main();
    frmSplash* splash = module_->Splash();
    QVERIFY(QTest::qWaitForWindowActive(splash));
    rig_->clock.Advance(1500);
    Activate(splash);  // stopped: it stays until its picture is clicked
    QVERIFY(splash->testAttribute(Qt::WA_QuitOnClose));
    QVERIFY(module_->MainWindow()->testAttribute(Qt::WA_QuitOnClose));
    // Run the program's event loop: closing the main window must not end it while the
    // splash is still open; clicking the splash away then does.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    int closedAfterMain = -1;
    QTimer::singleShot(0, module_->MainWindow(), [this] { module_->MainWindow()->close(); });
    QTimer::singleShot(50, splash, [&] {
        closedAfterMain = static_cast<int>(lastClosed.size());
        QTest::mouseClick(splash, Qt::LeftButton, {}, QPoint(400, 300));
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    watchdog.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QCOMPARE(closedAfterMain, 0);
    QCOMPARE(lastClosed.size(), 1);
}

void TstSplash::settingsAreAddressedByTheProgramName_data() {
    QTest::addColumn<QString>("programFile");
    QTest::addColumn<QString>("name");
    QTest::newRow("installed") << u"/usr/bin/tvm84h-console"_s << u"tvm84h-console"_s;
    QTest::newRow("with extension") << u"C:/tvm/TVM84H.exe"_s << u"TVM84H"_s;
    QTest::newRow("dotted name") << u"/opt/tvm84h.v1/tvm84h.console.exe"_s << u"tvm84h.console"_s;
}

// Per user, addressed by the program's name. (The test's HOME is a build directory.)
void TstSplash::settingsAreAddressedByTheProgramName() {
    QFETCH(QString, programFile);
    QFETCH(QString, name);
    QCOMPARE(Module1::ProgramName(programFile), name);
    const std::unique_ptr<QSettings> settings = Module1::OpenUserSettings(name);
    QCOMPARE(settings->scope(), QSettings::UserScope);
    QCOMPARE(settings->applicationName(), name);
    QCOMPARE(settings->organizationName(), name);
}

}  // namespace tvm::test

QTEST_MAIN(tvm::test::TstSplash)
#include "tst_splash.moc"
