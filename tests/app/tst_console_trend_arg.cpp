// tvm84h-console --trend FILE.csv: a file that is not a readable table of readings ends the
// program before any window, with the reason and exit status 2; a good one starts the console
// with it (ended here by SIGTERM, as a desktop session would).
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

namespace {

const QByteArray kGood =
    "time,station,temperature_C,humidity_RH,status\n"
    "2026-12-13T14:00:00.000+01:00,1,21.0,50.0,ok\n"
    "2026-12-13T14:00:10.000+01:00,1,,,no-reply\n";

QProcessEnvironment Env(const QString& ports) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TVM84H_PORT_DIR"), ports);
    return env;
}

}  // namespace

class TstConsoleTrendArg : public QObject {
    Q_OBJECT
private slots:
    void refused_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("why");
        QTest::newRow("missing file") << QStringList{"--trend", "missing.csv"} << "missing.csv";
        QTest::newRow("not readings") << QStringList{"--trend", "other.csv"} << "line 1: the header";
        QTest::newRow("bad row") << QStringList{"--trend", "bad.csv"} << "line 2: the time";
        QTest::newRow("no file named") << QStringList{"--trend"} << "Missing value after '--trend'";
        QTest::newRow("unknown option") << QStringList{"--trends"} << "Unknown option 'trends'";
    }
    void refused() {
        QFETCH(QStringList, args);
        QFETCH(QString, why);
        QTemporaryDir dir;
        QFile other(dir.filePath(QStringLiteral("other.csv")));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write("a,b\n1,2\n");
        other.close();
        QFile bad(dir.filePath(QStringLiteral("bad.csv")));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        bad.write("time,station,temperature_C,humidity_RH,status\nnow,1,2.0,3.0,ok\n");
        bad.close();
        QProcess console;
        console.setWorkingDirectory(dir.path());
        console.setProcessEnvironment(Env(dir.path()));
        console.start(QStringLiteral(TVM84H_CONSOLE_PROGRAM), args);
        QVERIFY(console.waitForFinished(15000));
        QCOMPARE(console.exitCode(), 2);
        const QString err = QString::fromUtf8(console.readAllStandardError());
        QVERIFY2(err.contains(why), qPrintable(err));
    }
    void opensGoodFile() {
        QTemporaryDir dir;
        QFile good(dir.filePath(QStringLiteral("night.csv")));
        QVERIFY(good.open(QIODevice::WriteOnly));
        good.write(kGood);
        good.close();
        QProcess console;
        console.setProcessEnvironment(Env(dir.path()));
        console.start(QStringLiteral(TVM84H_CONSOLE_PROGRAM), {"--trend", good.fileName()});
        QVERIFY(console.waitForStarted(10000));
        QTest::qWait(2500);
        QCOMPARE(console.state(), QProcess::Running);
        ::kill(static_cast<pid_t>(console.processId()), SIGTERM);
        QVERIFY(console.waitForFinished(10000));
        QCOMPARE(console.exitCode(), 0);
        QCOMPARE(console.readAllStandardError().contains("night.csv"), false);
    }
};

QTEST_GUILESS_MAIN(TstConsoleTrendArg)
#include "tst_console_trend_arg.moc"
