// tvm84h serve as a process against the simulator over pseudo-terminals, Debian's mosquitto
// broker (read back with mosquitto_sub) and Debian's Prometheus (asked through its HTTP API),
// all on the loopback: the readings of three modules on one line, a module falling silent,
// the broker restarted mid-run, a broker that is not there, a port that does not exist,
// a reload with a faulty file, a module removed by a reload, the service killed with SIGKILL,
// configurations refused before anything starts and checked with --check, the exposition
// checked by promtool, the status page in Debian's headless chromium, and how often the
// readings wake the service's main thread (counted from /proc).
#include "sim_harness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <signal.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

using tvm::test::SimProcess;

namespace {

quint16 FreePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

bool WriteFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// Runs the event loop until done() or timeoutMs; done()'s last answer.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) {
            return false;
        }
        QTest::qWait(50);
    }
    return true;
}

std::unique_ptr<SimProcess> StartSim(const QString& dir, const QString& stations) {
    auto sim = std::make_unique<SimProcess>(
        QStringList{"--port-dir", dir, "--com", "3", "--no-drift", "--stations", stations});
    if (!sim->Start()) {
        qWarning("simulator did not start: %s", qPrintable(sim->Error()));
        return nullptr;
    }
    return sim;
}

// A GET on the loopback: the body, or a null array after an error or timeoutMs.
QByteArray Get(const QString& url, int timeoutMs = 5000) {
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        return {};
    }
    return reply->readAll();
}

// A program that runs in the background; ended (SIGTERM, then SIGKILL) when dropped.
class Background {
public:
    Background(const QString& program, const QStringList& args,
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        p_.setProcessEnvironment(env);
        p_.start(program, args);
        p_.waitForStarted(5000);
    }
    ~Background() { End(SIGTERM); }
    // Sends sig; waits for the exit after SIGTERM and SIGINT. The exit code, or -1.
    int End(int sig) {
        if (p_.state() == QProcess::NotRunning) {
            return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
        }
        ::kill(static_cast<pid_t>(p_.processId()), sig);
        if (sig != SIGTERM && sig != SIGINT) {
            return 0;
        }
        if (!p_.waitForFinished(10000)) {
            p_.kill();
            p_.waitForFinished();
            return -1;
        }
        return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
    }
    bool Running() const { return p_.state() == QProcess::Running; }
    qint64 Pid() const { return p_.processId(); }
    QString Out() { return out_ += QString::fromUtf8(p_.readAllStandardOutput()); }
    QString Err() { return err_ += QString::fromUtf8(p_.readAllStandardError()); }
    bool WaitForErr(const QRegularExpression& re, int timeoutMs) {
        return WaitUntil([&] { return re.match(Err()).hasMatch(); }, timeoutMs);
    }

private:
    QProcess p_;
    QString out_;
    QString err_;
};

// Debian's broker on a port of the loopback, anonymous.
class Broker {
public:
    explicit Broker(const QString& dir) : conf_(dir + "/mosquitto.conf"), port_(FreePort()) {}
    bool Start() {
        WriteFile(
            conf_,
            QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\n").arg(port_).toUtf8());
        process_ =
            std::make_unique<Background>(QStringLiteral("mosquitto"), QStringList{"-c", conf_});
        return WaitUntil(
            [&] {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, port_);
                return s.waitForConnected(200);
            },
            10000);
    }
    void Stop() { process_.reset(); }
    quint16 Port() const { return port_; }

private:
    QString conf_;
    quint16 port_;
    std::unique_ptr<Background> process_;
};

// mosquitto_sub -v -t '#': every message as "topic payload", in order; started again when it
// ends (a broker restarted).
class Subscriber {
public:
    explicit Subscriber(quint16 port) : port_(port) { Start(); }
    void Start() {
        p_ = std::make_unique<Background>(
            QStringLiteral("mosquitto_sub"),
            QStringList{"-h", "127.0.0.1", "-p", QString::number(port_), "-v", "-t", "#"});
    }
    QStringList Lines() {
        if (p_) {
            const QString out = p_->Out();
            lines_ = done_ + out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (!p_->Running()) {
                done_ = lines_;
                Start();
            }
        }
        return lines_;
    }
    // Waits for a message after the first `from` whose line matches; its index, or -1.
    qsizetype WaitFor(const QRegularExpression& re, qsizetype from = 0, int timeoutMs = 15000) {
        qsizetype found = -1;
        WaitUntil(
            [&] {
                const QStringList lines = Lines();
                for (qsizetype i = from; i < lines.size(); ++i) {
                    if (re.match(lines[i]).hasMatch()) {
                        found = i;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

private:
    quint16 port_;
    std::unique_ptr<Background> p_;
    QStringList done_;
    QStringList lines_;
};

// What a client that connects now is given: the retained messages, as "topic payload" by topic.
QMap<QString, QString> Retained(quint16 port) {
    QProcess p;
    p.start(QStringLiteral("mosquitto_sub"),
            {"-h", "127.0.0.1", "-p", QString::number(port), "-v", "-t", "#", "--retained-only",
             "-W", "2"});
    p.waitForFinished(10000);
    QMap<QString, QString> out;
    for (const QString& line :
         QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        out[line.left(space)] = space < 0 ? QString() : line.mid(space + 1);
    }
    return out;
}

QJsonObject Json(const QString& text) {
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

QProcessEnvironment ServeEnv(const QString& portDir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TVM84H_PORT_DIR"), portDir);
    env.remove(QStringLiteral("JOURNAL_STREAM"));
    return env;
}

const QRegularExpression kMetricsUrl(
    QStringLiteral("metrics on (http://127\\.0\\.0\\.1:\\d+/metrics)"));
const QRegularExpression kBaseUrl(QStringLiteral("metrics on (http://127\\.0\\.0\\.1:\\d+)/"));

QString MetricsUrl(Background& serve) {
    return kMetricsUrl.match(serve.Err()).captured(1);
}

// A thread's voluntary context switches so far (each time it slept and was woken), from
// /proc/PID/task/TID/status; -1 when it cannot be read.
qint64 VoluntarySwitches(qint64 pid, qint64 tid) {
    QFile f(QStringLiteral("/proc/%1/task/%2/status").arg(pid).arg(tid));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:")) {
            return line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return -1;
}

const char kThreeModules[] =
    "[line.hall]\nport = COM3\ninterval = 0.5\ntimeout = 200\n"
    "module.1 = hall-east, Hall east wall\nmodule.2 = hall-west\nmodule.3 = hall-mid\n";

}  // namespace

class TestServeLive : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void refused_data();
    void refused();
    void check_data();
    void check();
    void mqtt();
    void killed();
    void tlsAndPassword();
    void noBrokerAndMissingPort();
    void brokerRefusesAfterLoss();
    void mqttStartsOnceItsFileIsMended();
    void reloadRestartsChangedLinesOnly();
    void readUnderWayEndsOnStop();
    void prometheus();
    void statusPage();
    void readingsLeaveTheMainThreadAlone();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString ports_;
};

void TestServeLive::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    ports_ = dir_->filePath("ports");
    QDir().mkpath(ports_);
}

void TestServeLive::cleanup() {
    dir_.reset();
}

void TestServeLive::refused_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("journal");  // run as systemd does: priorities, no time stamps
    QTest::newRow("unknown key") << QString(kThreeModules) + "speed = 9600\n"
                                 << "serve.ini:8: unknown key 'speed' in [line.hall]" << false;
    QTest::newRow("unknown key, to the journal")
        << QString(kThreeModules) + "speed = 9600\n"
        << "\n<3>serve.ini:8: unknown key 'speed' in [line.hall]" << true;
    QTest::newRow("duplicate station") << QString(kThreeModules) + "module.03 = other\n"
                                       << "serve.ini:8: station 3 is already module 'hall-mid' "
                                          "(line 7) on line.hall"
                                       << false;
    QTest::newRow("port the tool cannot name")
        << "[line.a]\nport = serial3\nmodule.1 = a\n"
        << "serve.ini:2: port 'serial3': give COMn, a device path" << false;
    QTest::newRow("listen on no address")
        << "[prometheus]\nlisten = example:9184\n[line.a]\nport = COM3\nmodule.1 = a\n"
        << "serve.ini:2: listen: 'example' is not an IP address" << false;
    QTest::newRow("password file missing")
        << "[mqtt]\nusername = u\npassword_file = /nonexistent/pw\n[line.a]\nport = "
           "COM3\nmodule.1 = a\n"
        << "serve.ini:3: password_file /nonexistent/pw: cannot be read" << false;
}

void TestServeLive::refused() {
    QFETCH(QString, text);
    QFETCH(QString, message);
    QFETCH(bool, journal);
    const QString file = dir_->filePath("serve.ini");
    QVERIFY(WriteFile(file, text.toUtf8()));
    QProcess p;
    QProcessEnvironment env = ServeEnv(ports_);
    if (journal) {
        env.insert(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("8:12345"));
    }
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir_->path());
    p.start(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", "serve.ini"});
    QVERIFY(p.waitForFinished(10000));
    const QString err = "\n" + QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(err.contains(message), qPrintable(err));
    // Each line stamped with the local time, or under systemd with its priority alone.
    static const QRegularExpression stamped(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} error: "));
    static const QRegularExpression journalLine(QStringLiteral("^<3>\\S"));
    for (const QString& line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QVERIFY2((journal ? journalLine : stamped).match(line).hasMatch(), qPrintable(line));
    }
}

// --check: what would be polled, or every error of the file in one run (the reader's and those
// found against the system: port names, addresses, files), without touching a port.
void TestServeLive::check_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("expected");  // in this order, on stdout (0) or stderr (2)
    QTest::newRow("good") << "[mqtt]\nprefix = site\n[prometheus]\nlisten = 127.0.0.1:9300\n" +
                                 QString(kThreeModules)
                          << 0
                          << QStringList{
                                 "serve.ini: the configuration is good",
                                 "line hall: COM3, 9600 8N1, a round every 0.5 s, timeout 200 ms, "
                                 "1 retry",
                                 "  module hall-east: station 1, Hall east wall",
                                 "    MQTT site/hall-east/state, site/hall-east/availability; Home "
                                 "Assistant homeassistant/sensor/tvm84h_hall-east_{temperature,"
                                 "humidity}/config, unavailable after 6 s without a reading",
                                 "  module hall-west: station 2",
                                 "  module hall-mid: station 3",
                                 "MQTT: 127.0.0.1:1883, status site/status, discovery under "
                                 "homeassistant",
                                 "metrics: http://127.0.0.1:9300/metrics, the status page "
                                 "http://127.0.0.1:9300/"};
    QTest::newRow("every error")
        << "[mqtt]\nusername = u\npassword_file = /nonexistent/pw\ncolour = red\n"
           "[prometheus]\nlisten = example:9184\n"
           "[line.a]\nport = serial3\nmodule.1 = a\nmodule.1 = b\n"
           "[line.b]\nport = COM4\ntimeout = 0\nmodule.2 = c\n"
        << 2
        << QStringList{"serve.ini:3: password_file /nonexistent/pw: cannot be read",
                       "serve.ini:4: unknown key 'colour' in [mqtt]",
                       "serve.ini:6: listen: 'example' is not an IP address",
                       "serve.ini:8: port 'serial3': give COMn",
                       "serve.ini:10: 'module.1' given again in [line.a]",
                       "serve.ini:13: timeout: '0' is not a whole number from 1 to 10000",
                       "serve.ini: 6 error(s); the configuration would be refused"};
}

void TestServeLive::check() {
    QFETCH(QString, text);
    QFETCH(int, code);
    QFETCH(QStringList, expected);
    QVERIFY(WriteFile(dir_->filePath("serve.ini"), text.toUtf8()));
    QProcess p;
    p.setProcessEnvironment(ServeEnv(ports_));
    p.setWorkingDirectory(dir_->path());
    p.start(QStringLiteral(TVM84H_PROGRAM), {"serve", "--check", "--config", "serve.ini"});
    QVERIFY(p.waitForFinished(10000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), code);
    const QStringList lines = (code == 0 ? out : err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2((code == 0 ? err : out).isEmpty(), qPrintable(out + err));
    qsizetype at = 0;
    for (const QString& e : expected) {
        while (at < lines.size() && !lines[at].startsWith(e)) {
            ++at;
        }
        QVERIFY2(at < lines.size(), qPrintable(e + "\n--- in ---\n" + out + err));
    }
    if (code != 0) {
        QCOMPARE(lines.size(), expected.size());  // nothing else, nothing twice
    }
}

void TestServeLive::mqtt() {
    if (QStandardPaths::findExecutable("mosquitto").isEmpty() &&
        !QFile::exists("/usr/sbin/mosquitto")) {
        QSKIP("mosquitto is not installed (scripts/deps.sh installs it)");
    }
    auto sim = StartSim(ports_, "1-3");
    QVERIFY(sim);
    Broker broker(dir_->path());
    QVERIFY2(broker.Start(), "mosquitto did not start");
    Subscriber sub(broker.Port());
    const QString file = dir_->filePath("serve.ini");
    const QByteArray config = QStringLiteral(
                                  "[mqtt]\nhost = 127.0.0.1\nport = %1\nprefix = site\n"
                                  "[prometheus]\nlisten = 127.0.0.1:0\n")
                                  .arg(broker.Port())
                                  .toUtf8() +
                              kThreeModules;
    QVERIFY(WriteFile(file, config));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));

    // Each module's state and its two discovery messages, with the device block.
    QStringList modules{"hall-east", "hall-west", "hall-mid"};
    const QStringList temperatures{"23.5", "23.6", "23.7"};
    for (int i = 0; i < 3; ++i) {
        const QString& m = modules[i];
        QVERIFY2(
            sub.WaitFor(QRegularExpression(
                "^site/" + m +
                "/state \\{\"temperature\":" + QRegularExpression::escape(temperatures[i]) +
                ",\"humidity\":56\\.2,\"status\":\"ok\",\"time\":\"\\d{4}-[^\"]+Z\"\\}$")) >= 0,
            qPrintable(serve.Err() + sub.Lines().join('\n')));
        QVERIFY(sub.WaitFor(QRegularExpression("^site/" + m + "/availability online$")) >= 0);
        for (const QString& kind : {QStringLiteral("temperature"), QStringLiteral("humidity")}) {
            const QString unique = "tvm84h_" + m + "_" + kind;
            const qsizetype at = sub.WaitFor(QRegularExpression("^homeassistant/sensor/" + unique +
                                                                "/config \\{.*\"serial_number\""));
            QVERIFY2(at >= 0, qPrintable(sub.Lines().join('\n')));
            const QString line = sub.Lines()[at];
            const QJsonObject o =
                QJsonDocument::fromJson(line.mid(line.indexOf(' ') + 1).toUtf8()).object();
            QCOMPARE(o["unique_id"].toString(), unique);
            QCOMPARE(o["device_class"].toString(), kind);
            QCOMPARE(o["unit_of_measurement"].toString(),
                     kind == "temperature" ? QStringLiteral("\u00b0C") : QStringLiteral("%"));
            QCOMPARE(o["state_topic"].toString(), "site/" + m + "/state");
            QCOMPARE(o["value_template"].toString(), "{{ value_json." + kind + " }}");
            QCOMPARE(o["default_entity_id"].toString(),
                     "sensor." + unique.toLower().replace(QLatin1Char('-'), QLatin1Char('_')));
            QVERIFY(!o.contains("object_id"));
            QVERIFY(!o.contains("availability_topic"));
            // Available only while the service and the module both say online.
            QCOMPARE(o["availability_mode"].toString(), QStringLiteral("all"));
            const QJsonArray availability = o["availability"].toArray();
            QCOMPARE(availability.size(), 2);
            QCOMPARE(availability[0].toObject()["topic"].toString(), QStringLiteral("site/status"));
            QCOMPARE(availability[1].toObject()["topic"].toString(),
                     "site/" + m + "/availability");
            // Interval 0.5 s, 3 modules, timeout 200 ms, 1 retry: 3 x (0.5 + 3 x 2 x 0.2) = 5.1.
            QCOMPARE(o["expire_after"].toInt(), 6);
            const QJsonObject device = o["device"].toObject();
            QCOMPARE(device["name"].toString(), m);
            QCOMPARE(device["model"].toString(), QStringLiteral("TVM84-H"));
            QVERIFY(!device["serial_number"].toString().isEmpty());
            QCOMPARE(device["via_device"].toString(), QStringLiteral("tvm84h_service_site"));
            const QJsonObject origin = o["origin"].toObject();
            QCOMPARE(origin["name"].toString(), QStringLiteral("tvm84h"));
            QCOMPARE(origin["sw_version"].toString(), QStringLiteral(TVM84H_VERSION));
            QVERIFY(origin["support_url"].toString().startsWith("https://"));
        }
    }
    QVERIFY(sub.WaitFor(QRegularExpression("^site/status online$")) >= 0);
    // The service as the device the modules are reached through.
    const qsizetype serviceAt = sub.WaitFor(
        QRegularExpression("^homeassistant/binary_sensor/tvm84h_service_site/config \\{"));
    QVERIFY(serviceAt >= 0);
    {
        const QString line = sub.Lines()[serviceAt];
        const QJsonObject o = Json(line.mid(line.indexOf(' ') + 1));
        QCOMPARE(o["state_topic"].toString(), QStringLiteral("site/status"));
        QCOMPARE(o["device_class"].toString(), QStringLiteral("connectivity"));
        QCOMPARE(o["device"].toObject()["identifiers"].toArray()[0].toString(),
                 QStringLiteral("tvm84h_service_site"));
        QCOMPARE(o["origin"].toObject()["sw_version"].toString(), QStringLiteral(TVM84H_VERSION));
    }

    // Station 3 falls silent: reported once, offline, its state null with the status.
    sim.reset();
    sim = StartSim(ports_, "1-2");
    QVERIFY(sim);
    qsizetype from = sub.Lines().size();
    QVERIFY2(sub.WaitFor(QRegularExpression("^site/hall-mid/availability offline$"), from) >= 0,
             qPrintable(serve.Err()));
    QVERIFY(sub.WaitFor(QRegularExpression("^site/hall-mid/state \\{\"temperature\":null,"
                                           "\"humidity\":null,\"status\":\"no-reply\""),
                        from) >= 0);
    QVERIFY(sub.WaitFor(QRegularExpression("^site/hall-east/state .*\"status\":\"ok\""), from) >=
            0);
    QTest::qWait(1500);
    QCOMPARE(serve.Err().count(QRegularExpression("module hall-mid \\(station 3\\): no-reply")), 1);

    // The broker restarted: the service reconnects (1 s, then 2 s) and publishes again.
    broker.Stop();
    QTest::qWait(500);
    QVERIFY(broker.Start());
    from = sub.Lines().size();
    QVERIFY2(sub.WaitFor(QRegularExpression("^site/hall-west/state .*\"status\":\"ok\""), from,
                         20000) >= 0,
             qPrintable(serve.Err()));
    QVERIFY(sub.WaitFor(QRegularExpression("^site/status online$"), from) >= 0);
    QVERIFY(serve.Running());

    // A faulty file on SIGHUP is refused with its line; the service goes on.
    QVERIFY(WriteFile(file, config + "bogus = 1\n"));
    serve.End(SIGHUP);
    QVERIFY(serve.WaitForErr(
        QRegularExpression("serve\\.ini:14: unknown key 'bogus'[^\n]*\n[^\n]*reload refused"),
        5000));
    from = sub.Lines().size();
    QVERIFY(sub.WaitFor(QRegularExpression("^site/hall-east/state .*\"ok\""), from) >= 0);

    // A good file on SIGHUP: hall-mid renamed hall-door; every retained topic of the old name
    // cleared (Home Assistant drops its entities), the new one announced and polled.
    QVERIFY(Retained(broker.Port()).contains("homeassistant/sensor/tvm84h_hall-mid_humidity/config"));
    QByteArray renamed = config;
    renamed.replace("module.3 = hall-mid", "module.3 = hall-door");
    QVERIFY(WriteFile(file, renamed));
    from = sub.Lines().size();
    serve.End(SIGHUP);
    QVERIFY(serve.WaitForErr(
        QRegularExpression("MQTT: module hall-mid is no longer configured: its Home Assistant "
                           "entities and retained topics are removed\n"),
        5000));
    QVERIFY(sub.WaitFor(
                QRegularExpression("^homeassistant/sensor/tvm84h_hall-door_temperature/config "),
                from) >= 0);
    QVERIFY(sub.WaitFor(QRegularExpression("^site/hall-door/state .*\"no-reply\""), from) >= 0);
    QVERIFY(sub.WaitFor(QRegularExpression("^site/hall-west/state .*\"ok\""), from) >= 0);
    const QMap<QString, QString> retained = Retained(broker.Port());
    for (const QString& topic : retained.keys()) {
        QVERIFY2(!topic.contains("hall-mid"), qPrintable(topic));
    }
    QVERIFY(retained.contains("homeassistant/sensor/tvm84h_hall-door_temperature/config"));
    QVERIFY(retained.contains("site/hall-door/state"));
    modules[2] = QStringLiteral("hall-door");

    // SIGTERM: each module and the service offline, exit 0.
    from = sub.Lines().size();
    QCOMPARE(serve.End(SIGTERM), 0);
    for (const QString& m : modules) {
        QVERIFY(sub.WaitFor(QRegularExpression("^site/" + m + "/availability offline$"), from,
                            5000) >= 0);
    }
    QVERIFY(sub.WaitFor(QRegularExpression("^site/status offline$"), from, 5000) >= 0);
}

// SIGKILL: no goodbye, the modules' own retained availability still says online; the broker's
// last will turns the service offline, and with availability_mode all every sensor with it.
void TestServeLive::killed() {
    if (QStandardPaths::findExecutable("mosquitto").isEmpty() &&
        !QFile::exists("/usr/sbin/mosquitto")) {
        QSKIP("mosquitto is not installed (scripts/deps.sh installs it)");
    }
    auto sim = StartSim(ports_, "1-3");
    QVERIFY(sim);
    Broker broker(dir_->path());
    QVERIFY2(broker.Start(), "mosquitto did not start");
    Subscriber sub(broker.Port());
    const QString file = dir_->filePath("serve.ini");
    QVERIFY(WriteFile(file, QStringLiteral("[mqtt]\nport = %1\n[prometheus]\nlisten = off\n")
                                    .arg(broker.Port())
                                    .toUtf8() +
                                kThreeModules));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    QVERIFY2(sub.WaitFor(QRegularExpression("^tvm84h/hall-mid/state .*\"ok\"")) >= 0,
             qPrintable(serve.Err()));
    const qsizetype from = sub.Lines().size();
    serve.End(SIGKILL);
    QVERIFY(sub.WaitFor(QRegularExpression("^tvm84h/status offline$"), from, 10000) >= 0);

    const QMap<QString, QString> retained = Retained(broker.Port());
    QCOMPARE(retained.value("tvm84h/status"), QStringLiteral("offline"));
    for (const QString m : {"hall-east", "hall-west", "hall-mid"}) {
        QCOMPARE(retained.value("tvm84h/" + m + "/availability"), QStringLiteral("online"));
        for (const QString kind : {"temperature", "humidity"}) {
            const QJsonObject o =
                Json(retained.value("homeassistant/sensor/tvm84h_" + m + "_" + kind + "/config"));
            QCOMPARE(o["availability_mode"].toString(), QStringLiteral("all"));
            QStringList topics;
            for (const QJsonValue& a : o["availability"].toArray()) {
                topics << a.toObject()["topic"].toString();
            }
            // Home Assistant's verdict with mode all: unavailable once any topic says offline.
            bool available = !topics.isEmpty();
            for (const QString& t : topics) {
                available = available && retained.value(t) == QStringLiteral("online");
            }
            QVERIFY2(!available, qPrintable(topics.join(' ')));
            QVERIFY(topics.contains("tvm84h/status"));
        }
        // The last state is kept for a Home Assistant that starts later; expire_after and the
        // availability above keep it from passing as current.
        QCOMPARE(Json(retained.value("tvm84h/" + m + "/state"))["status"].toString(),
                 QStringLiteral("ok"));
    }
}

namespace {

// Runs a program to its end; its exit code (-1 when it did not end normally).
int Run(const QString& program, const QStringList& args, const QString& dir,
        QString* output = nullptr) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    if (output != nullptr) {
        *output = QString::fromUtf8(p.readAll());
    }
    return p.exitCode();
}

}  // namespace

// The broker over TLS with a CA made here by openssl, and a password file: the right password
// is let in and publishes; a wrong one is refused, logged once, tried again, and the service
// goes on. The password shows neither in the log nor on the command line.
void TestServeLive::tlsAndPassword() {
    if (QStandardPaths::findExecutable("openssl").isEmpty() ||
        QStandardPaths::findExecutable("mosquitto_passwd").isEmpty()) {
        QSKIP("openssl or mosquitto_passwd is not installed (scripts/deps.sh installs them)");
    }
    const QString d = dir_->path();
    const QString cfg = QStringLiteral("subjectAltName=IP:127.0.0.1\n");
    QVERIFY(WriteFile(d + "/san.ext", cfg.toUtf8()));
    QString log;
    for (const QStringList& args :
         {QStringList{"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=tvm84h test CA", "-keyout", "ca.key", "-out", "ca.crt"},
          QStringList{"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                      "-keyout", "server.key", "-out", "server.csr"},
          QStringList{"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                      "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out",
                      "server.crt"}}) {
        QVERIFY2(Run("openssl", args, d, &log) == 0, qPrintable(log));
    }
    const QString secret = QStringLiteral("s3cret-Pw0rd");
    QVERIFY2(Run("mosquitto_passwd", {"-b", "-c", "passwd", "site", secret}, d, &log) == 0,
             qPrintable(log));
    const quint16 port = FreePort();
    QVERIFY(WriteFile(d + "/tls.conf",
                      QStringLiteral("user root\nlistener %1 127.0.0.1\ncafile %2/ca.crt\n"
                                     "certfile %2/server.crt\nkeyfile %2/server.key\n"
                                     "allow_anonymous false\npassword_file %2/passwd\n")
                          .arg(port)
                          .arg(d)
                          .toUtf8()));
    Background broker(QStringLiteral("mosquitto"), {"-c", d + "/tls.conf"});
    QVERIFY2(WaitUntil(
                 [&] {
                     QTcpSocket s;
                     s.connectToHost(QHostAddress::LocalHost, port);
                     return s.waitForConnected(200);
                 },
                 10000),
             qPrintable(broker.Err()));
    auto sim = StartSim(ports_, "1-3");
    QVERIFY(sim);
    QVERIFY(WriteFile(d + "/right.pw", secret.toUtf8() + "\n"));
    QVERIFY(WriteFile(d + "/wrong.pw", "not-the-password\n"));
    const auto config = [&](const QString& passwordFile) {
        return QStringLiteral("[mqtt]\nport = %1\ntls = on\nca_file = %2/ca.crt\n"
                              "username = site\npassword_file = %3\n[prometheus]\nlisten = off\n")
                   .arg(port)
                   .arg(d, passwordFile)
                   .toUtf8() +
               kThreeModules;
    };

    // The right password: a state arrives, read back over TLS with the same account.
    QVERIFY(WriteFile(d + "/right.ini", config(d + "/right.pw")));
    {
        Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", d + "/right.ini"},
                         ServeEnv(ports_));
        QString state;
        QVERIFY2(WaitUntil(
                     [&] {
                         Run("mosquitto_sub",
                             {"-h", "127.0.0.1", "-p", QString::number(port), "--cafile",
                              d + "/ca.crt", "-u", "site", "-P", secret, "-t",
                              "tvm84h/hall-east/state", "-C", "1", "-W", "3"},
                             d, &state);
                         return state.contains("\"status\":\"ok\"");
                     },
                     20000),
                 qPrintable(state + serve.Err() + broker.Err()));
        QVERIFY2(serve.WaitForErr(QRegularExpression("MQTT: connected to 127\\.0\\.0\\.1:" +
                                                     QString::number(port)),
                                  5000),
                 qPrintable(serve.Err()));
        QCOMPARE(serve.End(SIGTERM), 0);
        QVERIFY(!serve.Err().contains(secret));
    }

    // A wrong password: refused, said once in plain words, tried again, still running.
    QVERIFY(WriteFile(d + "/wrong.ini", config(d + "/wrong.pw")));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", d + "/wrong.ini"},
                     ServeEnv(ports_));
    QVERIFY2(serve.WaitForErr(QRegularExpression("MQTT: 127\\.0\\.0\\.1:\\d+ refused the "
                                                 "connection: [^\n]*not authori[sz]ed"),
                              10000),
             qPrintable(serve.Err()));
    // Tried again at 1 s and 2 s: the broker logs each attempt.
    QVERIFY2(WaitUntil([&] { return broker.Err().count("not authorised") >= 3; }, 15000),
             qPrintable(broker.Err()));
    QVERIFY(serve.Running());
    QCOMPARE(serve.Err().count("refused the connection"), 1);
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(serve.Pid()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    const QByteArray args = cmdline.readAll();
    QVERIFY(!args.contains("not-the-password") && !args.contains(secret.toUtf8()));
    QVERIFY(!serve.Err().contains("not-the-password"));
    QCOMPARE(serve.End(SIGTERM), 0);
}

void TestServeLive::noBrokerAndMissingPort() {
    auto sim = StartSim(ports_, "1-3");
    QVERIFY(sim);
    const QString file = dir_->filePath("serve.ini");
    QVERIFY(WriteFile(file, QStringLiteral("[mqtt]\nport = %1\n[prometheus]\nlisten = "
                                           "127.0.0.1:0\n[line.gone]\nport = COM9\ninterval = "
                                           "0.5\nmodule.1 = ghost\n")
                                    .arg(FreePort())
                                    .toUtf8() +
                                kThreeModules));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    QVERIFY(serve.WaitForErr(kMetricsUrl, 10000));
    const QString url = MetricsUrl(serve);
    // The line that is there is polled and served; the missing port is named once.
    QString body;
    QVERIFY2(WaitUntil(
                 [&] {
                     body = QString::fromUtf8(Get(url));
                     return body.contains(
                         "tvm84h_temperature_celsius{line=\"hall\",module=\"hall-"
                         "mid\",station=\"3\"} 23.7");
                 },
                 15000),
             qPrintable(body + serve.Err()));
    QTest::qWait(2000);
    QVERIFY(serve.Running());
    const QString err = serve.Err();
    QCOMPARE(err.count(QRegularExpression("line gone \\(COM9\\): cannot be opened \\(COM9: no such "
                                          "port")),
             1);
    QVERIFY2(err.contains(QRegularExpression(
                 "MQTT: 127\\.0\\.0\\.1:\\d+: cannot be reached; tried again 1 s, 2 s")),
             qPrintable(err));
    body = QString::fromUtf8(Get(url));
    QVERIFY(body.contains("tvm84h_up{line=\"gone\",module=\"ghost\",station=\"1\"} 0"));
    QVERIFY(!body.contains("tvm84h_temperature_celsius{line=\"gone\""));
    QVERIFY(body.contains("# TYPE tvm84h_requests_total counter"));
    QVERIFY(body.contains(QRegularExpression("tvm84h_replies_total\\{line=\"hall\"\\} [1-9]")));

    // The port appears: the line is polled from the next round on.
    auto second = std::make_unique<SimProcess>(
        QStringList{"--port-dir", ports_, "--com", "9", "--no-drift", "--address", "1"});
    QVERIFY(second->Start());
    QVERIFY2(WaitUntil(
                 [&] {
                     return QString::fromUtf8(Get(url)).contains(
                         "tvm84h_temperature_celsius{line=\"gone\",module=\"ghost\"");
                 },
                 15000),
             qPrintable(serve.Err()));
    QCOMPARE(serve.End(SIGINT), 0);
}

// A broker that accepts the service, drops it, then refuses it ("not authorised"): the loss
// and the refusal are each told once, however often the refusal comes again.
void TestServeLive::brokerRefusesAfterLoss() {
    QTcpServer broker;
    QVERIFY(broker.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    QObject::connect(&broker, &QTcpServer::newConnection, &broker, [&] {
        while (QTcpSocket* raw = broker.nextPendingConnection()) {
            clients.emplace_back(raw);
            const bool accept = connections++ == 0;
            auto answered = std::make_shared<bool>(false);
            QObject::connect(raw, &QTcpSocket::readyRead, raw, [raw, accept, answered] {
                raw->readAll();  // CONNECT, then what the client publishes
                if (std::exchange(*answered, true)) {
                    return;
                }
                // CONNACK: 0 accepted, 5 not authorised (MQTT 3.1.1, 3.2.2.3).
                raw->write(QByteArray::fromHex(accept ? "20020000" : "20020005"));
                QTimer::singleShot(accept ? 500 : 50, raw, [raw] { raw->disconnectFromHost(); });
            });
        }
    });
    const QString file = dir_->filePath("serve.ini");
    QVERIFY(WriteFile(file, QStringLiteral("[mqtt]\nport = %1\n[prometheus]\nlisten = "
                                           "127.0.0.1:0\n[line.gone]\nport = COM9\n"
                                           "module.1 = ghost\n")
                                .arg(broker.serverPort())
                                .toUtf8()));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    // 1 s after the loss, then 2 s after the first refusal: three connections in ~4 s.
    QVERIFY2(WaitUntil([&] { return connections >= 3; }, 15000), qPrintable(serve.Err()));
    QTest::qWait(300);
    const QString err = serve.Err();
    QCOMPARE(err.count(QStringLiteral("MQTT: connected to")), 1);
    QCOMPARE(err.count(QStringLiteral(": connection lost; tried again")), 1);
    QCOMPARE(
        err.count(QRegularExpression(QStringLiteral("refused the connection: .*not authorised"))),
        1);
    QVERIFY2(!err.contains(QStringLiteral("cannot be reached")), qPrintable(err));
}

// A reload whose password_file cannot be read leaves MQTT off; the next reload, once the
// file is there, starts it although the section is the same.
void TestServeLive::mqttStartsOnceItsFileIsMended() {
    if (QStandardPaths::findExecutable("mosquitto").isEmpty() &&
        !QFile::exists("/usr/sbin/mosquitto")) {
        QSKIP("mosquitto is not installed (scripts/deps.sh installs it)");
    }
    Broker broker(dir_->path());
    QVERIFY2(broker.Start(), "mosquitto did not start");
    const QString file = dir_->filePath("serve.ini");
    const QString password = dir_->filePath("pw");
    const auto config = [&](const QString& pw) {
        return QStringLiteral(
                   "[mqtt]\nport = %1\nusername = u\npassword_file = %2\n"
                   "[prometheus]\nlisten = 127.0.0.1:0\n[line.gone]\nport = COM9\n"
                   "module.1 = ghost\n")
            .arg(broker.Port())
            .arg(pw)
            .toUtf8();
    };
    QVERIFY(WriteFile(password, "secret\n"));
    QVERIFY(WriteFile(file, config(password)));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    QVERIFY2(serve.WaitForErr(QRegularExpression("MQTT: connected to"), 10000),
             qPrintable(serve.Err()));
    QVERIFY(WriteFile(file, config(password + ".new")));
    serve.End(SIGHUP);
    QVERIFY2(serve.WaitForErr(QRegularExpression("not publishing until the next reload|"
                                                 "reload refused"),
                              10000),
             qPrintable(serve.Err()));
    QVERIFY(WriteFile(password + ".new", "secret\n"));
    serve.End(SIGHUP);
    QVERIFY2(WaitUntil([&] { return serve.Err().count("MQTT: connected to") == 2; }, 10000),
             qPrintable(serve.Err()));
}

// A reload restarts the lines whose settings changed; the others go on with their port open
// (a line moved in the file, or a comment added, is no change).
void TestServeLive::reloadRestartsChangedLinesOnly() {
    auto sim = StartSim(ports_, "1");
    QVERIFY(sim);
    SimProcess second({"--port-dir", ports_, "--com", "4", "--no-drift", "--address", "1"});
    QVERIFY2(second.Start(), qPrintable(second.Error()));
    const QString file = dir_->filePath("serve.ini");
    const auto config = [](const char* bInterval, const char* comment) {
        return QStringLiteral(
                   "[prometheus]\nlisten = 127.0.0.1:0\n%2[line.a]\nport = COM3\n"
                   "interval = 0.5\nmodule.1 = a1\n[line.b]\nport = COM4\n"
                   "interval = %1\nmodule.1 = b1\n")
            .arg(QLatin1String(bInterval), QLatin1String(comment))
            .toUtf8();
    };
    QVERIFY(WriteFile(file, config("0.5", "")));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    const QRegularExpression openA(QStringLiteral("line a \\(COM3\\): open at"));
    const QRegularExpression openB(QStringLiteral("line b \\(COM4\\): open at"));
    QVERIFY2(WaitUntil([&] { return serve.Err().contains(openA) && serve.Err().contains(openB); },
                       10000),
             qPrintable(serve.Err()));
    QVERIFY(WriteFile(file, config("0.6", "# line b polled a little slower\n")));
    serve.End(SIGHUP);
    QVERIFY2(WaitUntil([&] { return serve.Err().count(openB) == 2; }, 10000),
             qPrintable(serve.Err()));
    serve.End(SIGHUP);  // nothing changed at all
    QVERIFY2(serve.WaitForErr(QRegularExpression("reloaded: 2 line.*\n(.*\n)*.*reloaded: 2 line"),
                              10000),
             qPrintable(serve.Err()));
    QTest::qWait(500);
    QCOMPARE(serve.Err().count(openA), 1);
    QCOMPARE(serve.Err().count(openB), 2);
}

// A read under way with the longest timeout and retries the configuration allows, of a
// station that never answers: a reload of that line, and then a stop, end it rather than
// wait for it (the stop within Background's 10 s, where the read alone would take 40 s).
void TestServeLive::readUnderWayEndsOnStop() {
    auto sim = StartSim(ports_, "1");
    QVERIFY(sim);
    const QString file = dir_->filePath("serve.ini");
    const auto config = [](int station) {
        return QStringLiteral(
                   "[prometheus]\nlisten = 127.0.0.1:0\n[line.a]\nport = COM3\n"
                   "timeout = 10000\nretries = 3\nmodule.%1 = silent\n")
            .arg(station)
            .toUtf8();
    };
    QVERIFY(WriteFile(file, config(9)));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    QVERIFY2(serve.WaitForErr(QRegularExpression("open at"), 10000), qPrintable(serve.Err()));
    QTest::qWait(500);
    QVERIFY(WriteFile(file, config(8)));
    serve.End(SIGHUP);
    QVERIFY2(serve.WaitForErr(QRegularExpression("reloaded: 1 line"), 5000),
             qPrintable(serve.Err()));
    QTest::qWait(500);
    QCOMPARE(serve.End(SIGTERM), 0);
    // The read given up is no reading: the module is not reported silent for it.
    QVERIFY2(!serve.Err().contains(QStringLiteral("no-reply")), qPrintable(serve.Err()));
}

void TestServeLive::prometheus() {
    const QString program = QStandardPaths::findExecutable("prometheus");
    if (program.isEmpty()) {
        QSKIP("prometheus is not installed (scripts/deps.sh installs it)");
    }
    auto sim = StartSim(ports_, "1-3");
    QVERIFY(sim);
    const quint16 metricsPort = FreePort();
    const QString file = dir_->filePath("serve.ini");
    QVERIFY(WriteFile(
        file, QStringLiteral("[prometheus]\nlisten = 127.0.0.1:%1\n").arg(metricsPort).toUtf8() +
                  kThreeModules));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    QVERIFY(serve.WaitForErr(kMetricsUrl, 10000));

    const quint16 webPort = FreePort();
    const QString promConfig = dir_->filePath("prometheus.yml");
    QVERIFY(WriteFile(promConfig, QStringLiteral("global:\n  scrape_interval: 1s\n"
                                                 "scrape_configs:\n  - job_name: tvm84h\n"
                                                 "    scrape_interval: 1s\n"
                                                 "    static_configs:\n"
                                                 "      - targets: ['127.0.0.1:%1']\n")
                                      .arg(metricsPort)
                                      .toUtf8()));
    QDir().mkpath(dir_->filePath("tsdb"));
    Background prom(program,
                    {"--config.file=" + promConfig, "--storage.tsdb.path=" + dir_->filePath("tsdb"),
                     QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(webPort)});
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(webPort);
    QVERIFY2(WaitUntil([&] { return !Get(base + "/-/ready", 1000).isNull(); }, 60000),
             qPrintable(prom.Err()));

    QJsonArray result;
    QVERIFY2(WaitUntil(
                 [&] {
                     const QJsonObject o =
                         QJsonDocument::fromJson(
                             Get(base + "/api/v1/query?query=tvm84h_temperature_celsius"))
                             .object();
                     result = o["data"].toObject()["result"].toArray();
                     return result.size() == 3;
                 },
                 30000),
             qPrintable(prom.Err().right(2000)));
    QMap<QString, QString> values;
    for (const QJsonValue& v : result) {
        const QJsonObject metric = v.toObject()["metric"].toObject();
        QCOMPARE(metric["line"].toString(), QStringLiteral("hall"));
        values[metric["module"].toString()] = v.toObject()["value"].toArray()[1].toString();
    }
    QCOMPARE(values["hall-east"], QStringLiteral("23.5"));
    QCOMPARE(values["hall-west"], QStringLiteral("23.6"));
    QCOMPARE(values["hall-mid"], QStringLiteral("23.7"));
    // The version as Prometheus sees it.
    const QJsonArray info =
        QJsonDocument::fromJson(Get(base + "/api/v1/query?query=tvm84h_build_info"))
            .object()["data"]
            .toObject()["result"]
            .toArray();
    QCOMPARE(info.size(), 1);
    QCOMPARE(info[0].toObject()["metric"].toObject()["version"].toString(),
             QStringLiteral(TVM84H_VERSION));
    QCOMPARE(info[0].toObject()["value"].toArray()[1].toString(), QStringLiteral("1"));
    // The exposition as promtool checks it (format and lint), with every family filled in.
    const QString promtool = QStandardPaths::findExecutable("promtool");
    if (!promtool.isEmpty()) {
        const QByteArray body = Get(QStringLiteral("http://127.0.0.1:%1/metrics").arg(metricsPort));
        QVERIFY(body.contains("tvm84h_last_reading_timestamp_seconds{"));
        QProcess check;
        check.start(promtool, {"check", "metrics"});
        QVERIFY(check.waitForStarted());
        check.write(body);
        check.closeWriteChannel();
        QVERIFY(check.waitForFinished(10000));
        QVERIFY2(check.exitCode() == 0 && check.exitStatus() == QProcess::NormalExit,
                 qPrintable(check.readAllStandardOutput() + check.readAllStandardError() + "\n" +
                            body));
    }
    // Scraped more than once, and the counters are counters to it.
    const QJsonObject up =
        QJsonDocument::fromJson(Get(base + "/api/v1/query?query=count_over_time(up%5B30s%5D)"))
            .object();
    QVERIFY(up["data"]
                .toObject()["result"]
                .toArray()
                .at(0)
                .toObject()["value"]
                .toArray()[1]
                .toString()
                .toInt() >= 1);
    QCOMPARE(serve.End(SIGTERM), 0);
}

// The page at / in Debian's chromium, headless: its text as the browser makes it, and
// screenshots at a desktop's and a phone's width (kept in the test's directory, or in
// TVM_SCREENSHOT_DIR when set, to be looked at).
void TestServeLive::statusPage() {
    QString chromium = QStandardPaths::findExecutable("chromium");
    if (chromium.isEmpty()) {
        QSKIP("chromium is not installed (scripts/deps.sh installs it)");
    }
    auto sim = StartSim(ports_, "1-2");
    QVERIFY(sim);
    const QString file = dir_->filePath("serve.ini");
    QVERIFY(WriteFile(file, QByteArray("[prometheus]\nlisten = 127.0.0.1:0\n") + kThreeModules));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    QVERIFY(serve.WaitForErr(kMetricsUrl, 10000));
    const QString base = kBaseUrl.match(serve.Err()).captured(1);
    QVERIFY(WaitUntil(
        [&] {
            const QString m = QString::fromUtf8(Get(base + "/metrics"));
            return m.contains("module=\"hall-west\"") && m.contains("tvm84h_up{line=\"hall\","
                                                                    "module=\"hall-mid\"");
        },
        15000));

    const QString shots = qEnvironmentVariableIsSet("TVM_SCREENSHOT_DIR")
                              ? qEnvironmentVariable("TVM_SCREENSHOT_DIR")
                              : dir_->path();
    const auto browse = [&](const QStringList& what) {
        QProcess p;
        p.start(chromium, QStringList{"--headless", "--no-sandbox", "--disable-gpu",
                                      "--hide-scrollbars", "--no-first-run",
                                      "--user-data-dir=" + dir_->filePath("chromium")} +
                              what + QStringList{base + "/"});
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    // The text a reader sees: tags dropped, blanks folded.
    QString text = browse({"--dump-dom"});
    text.replace(QRegularExpression("<style>.*</style>", QRegularExpression::DotMatchesEverythingOption),
                 " ");
    text.replace(QRegularExpression("<[^>]*>"), " ");
    text.replace("&amp;", "&");
    text = text.simplified();
    for (const QString& expected :
         {QStringLiteral("tvm84h serve"), QStringLiteral("Version " TVM84H_VERSION),
          QStringLiteral("hall hall-east (Hall east wall) 1 23.5 \u00b0C 56.2 %RH ok"),
          QStringLiteral("hall hall-west 2 23.6 \u00b0C 56.2 %RH ok"),
          QStringLiteral("hall hall-mid 3 \u2014 \u2014 no-reply \u2014")}) {
        QVERIFY2(text.contains(expected), qPrintable(expected + "\n--- in ---\n" + text));
    }
    QVERIFY(text.contains(QRegularExpression("23\\.5 \u00b0C 56\\.2 %RH ok \\d+ s")));
    QVERIFY(text.contains("/metrics"));

    for (const auto& [name, size] : {std::pair{"status-page.png", "900,230"},
                                     std::pair{"status-page-phone.png", "390,844"}}) {
        const QString png = shots + "/" + name;
        QFile::remove(png);
        browse({"--screenshot=" + png, "--window-size=" + QString::fromLatin1(size)});
        QVERIFY2(QFileInfo(png).size() > 1000, qPrintable(png));
    }
    QCOMPARE(serve.End(SIGTERM), 0);
}

// The readings go from the poller's thread to the broker (and to the table /metrics is made
// from) without waking the main thread: over 60 readings published, with nobody asking for
// /metrics, the main thread (task PID) sleeps and wakes a handful of times at most (a reading
// handed over through it would wake it once a reading). A count of wake-ups, not a time.
void TestServeLive::readingsLeaveTheMainThreadAlone() {
    if (QStandardPaths::findExecutable("mosquitto").isEmpty() &&
        !QFile::exists("/usr/sbin/mosquitto")) {
        QSKIP("mosquitto is not installed (scripts/deps.sh installs it)");
    }
    if (!QFile::exists(QStringLiteral("/proc/self/task"))) {
        QSKIP("no /proc task status on this system");
    }
    auto sim = StartSim(ports_, "1");
    QVERIFY(sim);
    Broker broker(dir_->path());
    QVERIFY2(broker.Start(), "mosquitto did not start");
    Subscriber sub(broker.Port());
    const QString file = dir_->filePath("serve.ini");
    QVERIFY(WriteFile(file, QStringLiteral("[mqtt]\nhost = 127.0.0.1\nport = %1\nprefix = site\n"
                                           "[prometheus]\nlisten = 127.0.0.1:0\n"
                                           "[line.hall]\nport = COM3\ninterval = 0\n"
                                           "module.1 = hall-east\n")
                                .arg(broker.Port())
                                .toUtf8()));
    Background serve(QStringLiteral(TVM84H_PROGRAM), {"serve", "--config", file}, ServeEnv(ports_));
    const QRegularExpression state(QStringLiteral("^site/hall-east/state \\{.*\"status\":\"ok\""));
    const auto states = [&] {
        qsizetype n = 0;
        for (const QString& line : sub.Lines()) {
            n += state.match(line).hasMatch() ? 1 : 0;
        }
        return n;
    };
    // Past the start: connected, announced, the first readings out.
    QVERIFY2(WaitUntil([&] { return states() >= 5; }, 20000),
             qPrintable(serve.Err() + sub.Lines().join('\n')));
    const qint64 pid = serve.Pid();
    const qint64 before = VoluntarySwitches(pid, pid);
    QVERIFY(before >= 0);
    const qsizetype first = states();
    QVERIFY2(WaitUntil([&] { return states() >= first + 60; }, 30000), qPrintable(serve.Err()));
    const qint64 after = VoluntarySwitches(pid, pid);
    const qsizetype readings = states() - first;
    QVERIFY2(after - before <= readings / 4,
             qPrintable(QStringLiteral("the main thread woke %1 times over %2 readings")
                            .arg(after - before)
                            .arg(readings)));
    QCOMPARE(serve.End(SIGTERM), 0);
}

QTEST_GUILESS_MAIN(TestServeLive)
#include "tst_serve_live.moc"
