// The console program ended from outside (a closed terminal, shutdown, Ctrl+C): it leaves its
// event loop and exits normally, closing its ports on the way, rather than dying where it
// stands with their lock files left behind.
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

class TstQuitSignals : public QObject {
    Q_OBJECT
private slots:
    void endsNormally_data() {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGHUP") << SIGHUP;
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
    }
    void endsNormally() {
        QFETCH(int, sig);
        QTemporaryDir ports;  // no port at all: the window comes up with its "not found" box
        QProcess console;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TVM84H_PORT_DIR"), ports.path());
        console.setProcessEnvironment(env);
        console.start(QStringLiteral(TVM84H_CONSOLE_PROGRAM), {});
        QVERIFY(console.waitForStarted(10000));
        // Past the splash (1.5 s), so the signal finds the window and its box up.
        QTest::qWait(2500);
        QCOMPARE(console.state(), QProcess::Running);
        ::kill(static_cast<pid_t>(console.processId()), sig);
        QVERIFY2(console.waitForFinished(10000), "still running after the signal");
        QCOMPARE(console.exitStatus(), QProcess::NormalExit);
        QCOMPARE(console.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TstQuitSignals)
#include "tst_quit_signals.moc"
