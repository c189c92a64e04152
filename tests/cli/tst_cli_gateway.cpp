// The tvm84h program through a gateway: every subcommand over tcp:// (Modbus TCP) and
// rtu+tcp:// (RTU over TCP) against the tvm84h-sim program listening on the loopback; the
// line options said not to apply; a late Modbus TCP reply dropped and logged; a refused and a
// lost connection with their exit codes, and watch reconnecting; the Modbus TCP framing against
// Debian's python3-pymodbus 3.0.0 as client and as server; and the console's recipe that
// makes a gateway a COM<n> with socat.
#include "program_run.h"
#include "sim_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using tvm::test::SimProcess;

namespace {

using Result = tvm::test::ProgramResult;

Result Run(const QString& program, const QStringList& args, int timeoutMs = 30000,
           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    return tvm::test::RunProgram(program, args, timeoutMs, {}, env);
}

Result Tool(const QStringList& args, int timeoutMs = 30000) {
    return Run(QStringLiteral(TVM84H_PROGRAM), args, timeoutMs);
}

// A loopback port on which nothing listens now.
quint16 FreePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The simulator as a gateway; mbap selects Modbus TCP. port 0: any free one.
std::unique_ptr<SimProcess> StartGateway(bool mbap, QStringList extra = {}, quint16 port = 0) {
    QStringList args{"--tcp", QString::number(port), "--no-drift", "--address", "1"};
    if (mbap) {
        args << "--mbap";
    }
    auto sim = std::make_unique<SimProcess>(args + extra);
    if (!sim->Start()) {
        qWarning("%s", qPrintable(sim->Error()));
        return nullptr;
    }
    return sim;
}

// Waits until something accepts connections on the loopback port.
bool WaitForListener(quint16 port, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200)) {
            s.disconnectFromHost();
            return true;
        }
        QTest::qWait(100);
    }
    return false;
}

}  // namespace

class TstCliGateway : public QObject {
    Q_OBJECT
private slots:
    void subcommands_data();
    void subcommands();
    void lineOptionsDoNotApply();
    void lateModbusTcpReplyIsDropped();
    void refusedConnection_data();
    void refusedConnection();
    void watchReconnects();
    void pymodbusReadsTheSimulator();
    void toolReadsPymodbusServer();
    void socatMakesAComPort();
};

// Each row runs its commands in turn against a fresh gateway, "-p URL" appended; all must
// exit 0 and the last one's standard output must match.
void TstCliGateway::subcommands_data() {
    QTest::addColumn<bool>("mbap");
    QTest::addColumn<QList<QStringList>>("commands");
    QTest::addColumn<QString>("output");
    const QString degrees = QStringLiteral("temperature\\s+23\\.5 degC");
    for (const bool mbap : {true, false}) {
        const char* framing = mbap ? "tcp" : "rtu+tcp";
        const auto row = [&](const char* name, const QList<QStringList>& commands,
                             const QString& output) {
            QTest::addRow("%s %s", framing, name) << mbap << commands << output;
        };
        row("read", {{"read", "-s", "1"}}, "(?m)^" + degrees + "\\n(.|\\n)*^random-id\\s+\\d+");
        row("write", {{"write", "-s", "1", "led=off"}, {"read", "-s", "1", "led"}},
            "^led\\s+off\\n$");
        row("save", {{"save", "-s", "1", "$DIR/p.json"}, {"read", "-s", "1", "address"}},
            "^address\\s+1\\n$");
        row("apply", {{"save", "-s", "1", "$DIR/p.json"}, {"apply", "-s", "1", "$DIR/p.json"}},
            "PASS");
        row("watch", {{"watch", "-s", "1", "-n", "2", "-i", "0.1", "-f", "csv"}},
            "(?m)^[^\\n]*,1,23\\.5,56\\.2,ok\\n[^\\n]*,1,23\\.5,56\\.2,ok\\n$");
        row("scan", {{"scan", "--stations", "1-3"}},
            QStringLiteral("^%1://127\\.0\\.0\\.1:\\d+  station 1  ")
                    .arg(QRegularExpression::escape(QLatin1String(framing))) +
                degrees + "\\n$");
        row("restart", {{"restart", "-s", "1"}, {"read", "-s", "1", "temperature"}},
            "^" + degrees + "\\n$");
    }
}

void TstCliGateway::subcommands() {
    QFETCH(bool, mbap);
    QFETCH(QList<QStringList>, commands);
    QFETCH(QString, output);
    QTemporaryDir dir;
    auto sim = StartGateway(mbap);
    QVERIFY(sim);
    Result r;
    for (QStringList args : commands) {
        args.replaceInStrings(QStringLiteral("$DIR"), dir.path());
        r = Tool(args << "-p" << sim->Device());
        QVERIFY2(r.code == 0, qPrintable(args.join(' ') + ": " + r.err));
    }
    QVERIFY2(QRegularExpression(output).match(r.out).hasMatch(), qPrintable(r.out));
}

void TstCliGateway::lineOptionsDoNotApply() {
    auto sim = StartGateway(true);
    QVERIFY(sim);
    const Result r = Tool(
        {"read", "-p", sim->Device(), "-s", "1", "-b", "19200", "--parity", "even", "temperature"});
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QStringLiteral("tvm84h: -b and --parity do not apply to %1: the gateway "
                                   "sets the line\n")
                        .arg(sim->Device()));
}

// The module answers 400 ms late, the tool gives up after 300: the first attempt's reply comes
// while the retry waits, under the first transaction id, and is dropped.
void TstCliGateway::lateModbusTcpReplyIsDropped() {
    auto sim = StartGateway(true, {"--reply-delay", "400"});
    QVERIFY(sim);
    const Result r =
        Tool({"read", "-p", sim->Device(), "-s", "1", "-t", "300", "-v", "temperature"});
    QCOMPARE(r.code, 4);
    QVERIFY2(r.err.contains(QStringLiteral("late reply (transaction 1, awaited 2) from unit 1, "
                                           "dropped: 00 01 00 00 00 05 01 03 02 00 EB")),
             qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("no reply from station 1 behind")), qPrintable(r.err));
}

void TstCliGateway::refusedConnection_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::newRow("read") << QStringList{"read", "-p", "tcp://127.0.0.1:PORT"} << 3;
    QTest::newRow("rtu+tcp write")
        << QStringList{"write", "-p", "rtu+tcp://127.0.0.1:PORT", "-s", "1", "led=on"} << 3;
    QTest::newRow("scan") << QStringList{"scan", "-p", "tcp://127.0.0.1:PORT"} << 3;
    QTest::newRow("no port in the text") << QStringList{"read", "-p", "tcp://127.0.0.1"} << 2;
}

void TstCliGateway::refusedConnection() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    const quint16 port = FreePort();
    args.replaceInStrings(QStringLiteral("PORT"), QString::number(port));
    const Result r = Tool(args);
    QCOMPARE(r.code, code);
    if (code == 3) {
        QVERIFY2(r.err.contains(QStringLiteral(":%1: connection refused: nothing listens on port "
                                               "%1 of 127.0.0.1")
                                    .arg(port)),
                 qPrintable(r.err));
    }
}

// The gateway goes away during watch and comes back at the same port: rows say port-lost, the
// tool says so once and reconnects.
void TstCliGateway::watchReconnects() {
    const quint16 port = FreePort();
    auto sim = StartGateway(true, {}, port);
    QVERIFY(sim);
    QProcess watch;
    watch.start(QStringLiteral(TVM84H_PROGRAM),
                {"watch", "-p", sim->Device(), "-s", "1", "-i", "0.2", "-d", "5", "-f", "csv"});
    QVERIFY(watch.waitForStarted());
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains(",ok\n") && t.elapsed() < 5000) {
        watch.waitForReadyRead(100);
        out += watch.readAllStandardOutput();
    }
    QVERIFY2(out.contains(",ok\n"), out.constData());
    QVERIFY(sim->Stop(SIGTERM));
    while (!out.contains(",port-lost\n") && t.elapsed() < 8000) {
        watch.waitForReadyRead(100);
        out += watch.readAllStandardOutput();
    }
    auto again = StartGateway(true, {}, port);
    QVERIFY(again);
    QVERIFY(watch.waitForFinished(15000));
    out += watch.readAllStandardOutput();
    const QString err = QString::fromUtf8(watch.readAllStandardError());
    QCOMPARE(watch.exitCode(), 0);
    QVERIFY2(out.contains(",port-lost\n"), out.constData());
    QVERIFY2(out.lastIndexOf(",ok\n") > out.lastIndexOf(",port-lost\n"), out.constData());
    QVERIFY2(err.contains(QStringLiteral("lost; it is reopened when it is back")) &&
                 err.contains(QStringLiteral(" is back")),
             qPrintable(err));
}

void TstCliGateway::pymodbusReadsTheSimulator() {
    auto sim = StartGateway(true);
    QVERIFY(sim);
    const QString port = sim->Device().section(QLatin1Char(':'), -1);
    const Result r = Run(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral(PYMODBUS_PEER), QStringLiteral("client"), port});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(r.out, QStringLiteral("235\n"));
}

void TstCliGateway::toolReadsPymodbusServer() {
    const quint16 port = FreePort();
    QProcess server;
    server.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(PYMODBUS_PEER), QStringLiteral("server"), QString::number(port)});
    QVERIFY(server.waitForStarted());
    QVERIFY(WaitForListener(port));
    const Result r = Tool({"read", "-p", QStringLiteral("tcp://127.0.0.1:%1").arg(port), "-s", "1",
                           "temperature", "address"});
    server.kill();
    server.waitForFinished();
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(r.out, QStringLiteral("temperature          23.5 degC\naddress              1\n"));
}

// The README's lighter recipe, still enough for RTU over TCP: socat makes DIR/COM7 a pseudo-terminal bridged to the simulator's RTU
// over TCP listener, and the tool reads the module as COM7.
void TstCliGateway::socatMakesAComPort() {
    auto sim = StartGateway(false);
    QVERIFY(sim);
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("COM7"));
    QProcess socat;
    socat.start(QStringLiteral("socat"),
                {QStringLiteral("pty,link=%1,raw,echo=0").arg(link),
                 QStringLiteral("tcp:") + sim->Device().section(QStringLiteral("://"), 1)});
    QVERIFY(socat.waitForStarted());
    QElapsedTimer t;
    t.start();
    while (!QFile::exists(link) && t.elapsed() < 5000) {
        QTest::qWait(50);
    }
    QVERIFY(QFile::exists(link));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TVM84H_PORT_DIR"), dir.path());
    const Result r = Run(QStringLiteral(TVM84H_PROGRAM),
                         {"read", "-p", "COM7", "-s", "1", "temperature"}, 30000, env);
    socat.terminate();
    socat.waitForFinished();
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(r.out, QStringLiteral("temperature          23.5 degC\n"));
}

QTEST_GUILESS_MAIN(TstCliGateway)
#include "tst_cli_gateway.moc"
