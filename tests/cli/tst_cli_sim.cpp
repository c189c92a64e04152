// The tvm84h program against the tvm84h-sim program over pseudo-terminals, real timers and
// real processes: each subcommand's main path, each exit code from a real fault, a profile
// round trip between two simulators, watch across the simulator going away and coming back,
// scan finding one module among silent ports, a module at a rate the window's baud-code table
// lacks, a module that answers after the tool's timeout, and an adapter that echoes every
// request.
#include "byte_text.h"
#include "file_bytes.h"
#include "frame_codec.h"
#include "modbus.h"
#include "module_defaults.h"
#include "program_run.h"
#include "pty_pair.h"
#include "qt_pcomm.h"
#include "registers.h"
#include "sim_harness.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

using tvm::ByteBuffer;
using tvm::test::LockRate;
using tvm::test::PtyPair;
using tvm::test::SimProcess;

namespace {

using Result = tvm::test::ProgramResult;

// One run of tvm84h to its end. Between reads of its output, idle() may play a device.
Result Tool(const QStringList& args, int timeoutMs = 30000,
            const std::function<void()>& idle = {}) {
    return tvm::test::RunProgram(QStringLiteral(TVM84H_PROGRAM), args, timeoutMs, idle);
}

// A tvm84h that keeps running (watch, apply --repeat, reset-line --wait): its output lines
// as they come.
class LiveTool {
public:
    explicit LiveTool(const QStringList& args) { p_.start(QStringLiteral(TVM84H_PROGRAM), args); }
    ~LiveTool() {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished();
        }
    }
    // Waits until a line of standard output matches; false after timeoutMs.
    bool WaitForLine(const QRegularExpression& re, int timeoutMs = 15000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            for (qsizetype i = seen_; i < lines_.size(); ++i) {
                if (re.match(lines_[i]).hasMatch()) {
                    seen_ = i + 1;
                    return true;
                }
            }
            seen_ = lines_.size();
            if (p_.state() == QProcess::NotRunning) {
                Pump();
                return false;
            }
            p_.waitForReadyRead(50);
            Pump();
        }
        return false;
    }
    // SIGINT (Ctrl+C); the exit code, or -1 when it does not end in time.
    int Interrupt() {
        ::kill(static_cast<pid_t>(p_.processId()), SIGINT);
        if (!p_.waitForFinished(10000)) {
            return -1;
        }
        Pump();
        return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
    }
    int Wait(int timeoutMs) {
        if (!p_.waitForFinished(timeoutMs)) {
            return -1;
        }
        Pump();
        return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
    }
    const QStringList& Lines() const { return lines_; }
    QString Err() { return err_ += QString::fromUtf8(p_.readAllStandardError()); }

private:
    void Pump() {
        partial_ += QString::fromUtf8(p_.readAllStandardOutput());
        qsizetype nl = 0;
        while ((nl = partial_.indexOf(QLatin1Char('\n'))) >= 0) {
            lines_ << partial_.left(nl);
            partial_.remove(0, nl + 1);
        }
    }
    QProcess p_;
    QString partial_;
    QString err_;
    QStringList lines_;
    qsizetype seen_ = 0;
};

// A simulator published as COM<n> in dir; its modules' identifiers from seed 1 unless extra
// says otherwise, so that two runs compare alike.
std::unique_ptr<SimProcess> StartSim(const QString& dir, int com, QStringList extra = {}) {
    QStringList args{"--port-dir", dir, "--com", QString::number(com), "--no-drift"};
    if (!extra.contains(QStringLiteral("--seed"))) {
        args << "--seed" << "1";
    }
    args << extra;
    auto sim = std::make_unique<SimProcess>(args);
    if (!sim->Start()) {
        qWarning("simulator did not start: %s", qPrintable(sim->Error()));
        return nullptr;
    }
    return sim;
}

// The line of a text "read" for a field.
QString Field(const QString& out, const QString& name) {
    const QRegularExpression re(
        QStringLiteral("^%1\\s+(.*)$").arg(QRegularExpression::escape(name)),
        QRegularExpression::MultilineOption);
    return re.match(out).captured(1).trimmed();
}

// The output with each PASS/FAIL line's "; id N at TIME" taken off; *stamps counts them.
QString WithoutStamps(QString out, int* stamps = nullptr) {
    static const QRegularExpression stamp(
        QStringLiteral("; id (\\d+|unknown) at \\d{4}-\\d\\d-\\d\\dT[0-9:.]+[+-]\\d\\d:\\d\\d$"),
        QRegularExpression::MultilineOption);
    if (stamps != nullptr) {
        *stamps = static_cast<int>(out.count(stamp));
    }
    return out.remove(stamp);
}

// A stored setting from a simulator's --state file, as the file writes it (tenths for the
// offsets); INT_MIN when there is none.
int StoredSetting(const QString& file, const QString& key) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        return INT_MIN;
    }
    return QJsonDocument::fromJson(f.readAll()).object().value(key).toInt(INT_MIN);
}

// The tool's reply timeout in the rows with a slow module, and the module's delay in them:
// answered in time, late enough that only a retry takes the reply, and late by about twice
// the timeout (the retry's own reply then still comes after the request was answered).
constexpr char kLateTimeoutMs[] = "150";
void AddLateRows() {
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QStringList>("timeout");  // empty: from the line (9600: 3.6 ms + 100 ms)
    const QStringList given{"-t", kLateTimeoutMs};
    QTest::newRow("80 % of the timeout") << 120 << given;
    QTest::newRow("120 %") << 180 << given;
    QTest::newRow("190 %") << 280 << given;
    QTest::newRow("213 %, copies answered in turn") << 320 << given;
    QTest::newRow("from the line: 80 %") << 80 << QStringList{};
    QTest::newRow("from the line: 150 %") << 150 << QStringList{};
    QTest::newRow("from the line: 250 %") << 250 << QStringList{};
}

// A profile that moves a module to 19200 8E1, station 5.
constexpr char kMoveProfile[] =
    R"({"device":"TVM84-H","settings":{"baud":"19200","parity":"even","address":5}})";

// A module played by the test on a pseudo-terminal, for faults the simulator does not have:
// each whole 8-byte request taken from the line goes to answer, whose bytes (none: silence)
// go back. Pump() is the tool runner's idle callback.
class PlayedModule {
public:
    using Answer = std::function<ByteBuffer(const tvm::device::Request&, const ByteBuffer&)>;
    PlayedModule(PtyPair& pty, Answer answer) : pty_(pty), answer_(std::move(answer)) {}
    void Pump() {
        const ByteBuffer in = pty_.ReadAvailable(0);
        pending_.insert(pending_.end(), in.begin(), in.end());
        while (pending_.size() >= 8) {
            const ByteBuffer frame(pending_.begin(), pending_.begin() + 8);
            pending_.erase(pending_.begin(), pending_.begin() + 8);
            if (const auto request = tvm::device::DecodeRequest(frame)) {
                if (const ByteBuffer reply = answer_(*request, frame); !reply.empty()) {
                    pty_.Write(reply);
                }
            }
        }
    }

private:
    PtyPair& pty_;
    Answer answer_;
    ByteBuffer pending_;
};
}  // namespace

class TstCliSim : public QObject {
    Q_OBJECT
private slots:
    void init();
    void portsAndRead();
    void writeVerifiesAndNamesRestart();
    void restartAndResetLine();
    void resetLineWaitsForPowerUp();
    void resetLineWaitTriesEverySetting_data();
    void resetLineWaitTriesEverySetting();
    void resetLineSaysWhatItTried_data();
    void resetLineSaysWhatItTried();
    void restartIsCheckedAtTheNewSettings_data();
    void restartIsCheckedAtTheNewSettings();
    void moduleThatDoesNotComeBackFails_data();
    void moduleThatDoesNotComeBackFails();
    void exitCodes_data();
    void exitCodes();
    void busyPortExits3();
    void lostPortExits3();
    void verifyMismatchExits6();
    void profileRoundTripBetweenTwoSimulators();
    void applyRepeatOnAProductionLine();
    void applyKeepsARecordOfEachModule();
    void saveLeavesTheOffsetsOut();
    void calibrateAgainstAReference();
    void sharedLine();
    void watchSurvivesTheSimulatorGoingAndComingBack();
    void scanFindsTheModuleAmongSilentPorts();
    void moduleAtARateOutsideTheTable_data();
    void moduleAtARateOutsideTheTable();
    void jsonForMachines();
    void interruptedScanExits130();
    void rateThePortCannotRunIsRefused();
    void lateReadKeepsEachValueInItsField_data() { AddLateRows(); }
    void lateReadKeepsEachValueInItsField();
    void lateWriteIsReportedAsItWent_data() { AddLateRows(); }
    void lateWriteIsReportedAsItWent();
    void lateWatchKeepsEachValueInItsColumn_data() { AddLateRows(); }
    void lateWatchKeepsEachValueInItsColumn();
    void lateScanNamesNoWrongSetting_data();
    void lateScanNamesNoWrongSetting();
    void echoingAdapter_data();
    void echoingAdapter();
    void lateReplyStaysInItsProcess();
    void writeAnsweredLateIsReadBack_data();
    void writeAnsweredLateIsReadBack();
    void echoWithoutModulePassesNoWrite_data();
    void echoWithoutModulePassesNoWrite();
    void errorsNameTheStationAsked_data();
    void errorsNameTheStationAsked();
    void scanFindsASlowModule_data();
    void scanFindsASlowModule();
    void readJsonAppliesBack();
    void applyGivesAddressesInARow();
    void registersByNumber_data();
    void registersByNumber();

private:
    std::unique_ptr<QTemporaryDir> dir_;
    QString ports_;
};

void TstCliSim::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    ports_ = dir_->filePath(QStringLiteral("ports"));
    QDir().mkpath(ports_);
    qputenv("TVM84H_PORT_DIR", ports_.toLocal8Bit());
}

// read-register and write-register against the module's map: what it holds, what it refuses
// (its exception named), and what the tool refuses before sending anything.
void TstCliSim::registersByNumber_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("two from 0") << QStringList{"read-register", "0", "2"} << 0
                                << "0x0000      0    235  0x00EB     235\n"
                                   "0x0001      1     17  0x0011      17\n"
                                << "";
    QTest::newRow("hex, json") << QStringList{"read-register", "0x0001", "-f", "json"} << 0
                               << "{\"station\":17,\"register\":1,\"value\":17}\n" << "";
    QTest::newRow("outside the map") << QStringList{"read-register", "0x200", "2"} << 5 << ""
                                     << "read of register 0x0200 (512) and 1 after it: station 17 "
                                        "refused it (exception 02: illegal data address)";
    QTest::newRow("write, read back") << QStringList{"write-register", "0x0002", "5"} << 0
                                      << "register 0x0002 (2) = 5 (0x0005), read back\n" << "";
    QTest::newRow("signed write") << QStringList{"write-register", "4", "-5"} << 0
                                  << "register 0x0004 (4) = 65531 (0xFFFB), read back\n" << "";
    QTest::newRow("write outside the map")
        << QStringList{"write-register", "768", "5"} << 5 << ""
        << "station 17 refused it (exception 02: illegal data address)";
    QTest::newRow("address too large") << QStringList{"read-register", "70000"} << 2 << ""
                                       << "ADDR \"70000\" must be 0 to 65535";
    QTest::newRow("count too large") << QStringList{"read-register", "0", "126"} << 2 << ""
                                     << "COUNT \"126\" must be 1 to 125";
    QTest::newRow("past 0xFFFF") << QStringList{"read-register", "0xFFFF", "2"} << 2 << ""
                                 << "ending at 0xFFFF at most";
    QTest::newRow("value too large") << QStringList{"write-register", "2", "0x10000"} << 2 << ""
                                     << "VALUE \"0x10000\" must be 0 to 65535";
}

void TstCliSim::registersByNumber() {
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QFETCH(QString, out);
    QFETCH(QString, err);
    auto sim = StartSim(ports_, 3, {"--address", "17"});
    QVERIFY(sim);
    const Result r = Tool(args + QStringList{"-p", "COM3", "-s", "17"});
    QCOMPARE(r.code, code);
    QVERIFY2(r.err.contains(err), qPrintable(r.err));
    if (!out.isEmpty()) {
        QVERIFY2(r.out.endsWith(out), qPrintable(r.out));
    }
}

// read -f json > p.json; apply p.json: the module's settings come back as they were read.
void TstCliSim::readJsonAppliesBack() {
    auto sim = StartSim(ports_, 3, {"--address", "17", "--baud", "19200", "--parity", "even"});
    QVERIFY(sim);
    const QStringList line{"-p", "COM3", "-s", "17", "-b", "19200", "--parity", "even"};
    const Result before = Tool(QStringList{"read", "-f", "json"} + line);
    QVERIFY2(before.code == 0, qPrintable(before.err));
    QVERIFY2(before.out.contains(QStringLiteral("\"baud\":19200")), qPrintable(before.out));
    const QString file = dir_->filePath(QStringLiteral("p.json"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before.out.toUtf8());
    }
    const Result changed = Tool(QStringList{"write", "led=off", "temp-offset=-0.5"} + line);
    QVERIFY2(changed.code == 0, qPrintable(changed.err));
    const Result apply = Tool(QStringList{"apply", file} + line);
    QVERIFY2(apply.code == 0, qPrintable(apply.out + apply.err));
    const Result after = Tool(QStringList{"read", "-f", "json"} + line);
    QCOMPARE(after.out, before.out);
}

void TstCliSim::portsAndRead() {
    auto sim = StartSim(ports_, 3, {"--address", "17", "--baud", "19200", "--parity", "even"});
    QVERIFY(sim);
    const Result ports = Tool({"ports"});
    QCOMPARE(ports.code, 0);
    QVERIFY2(ports.out.startsWith(QStringLiteral("COM3  ") + sim->Link() + QStringLiteral(" -> ") +
                                  sim->Device()),
             qPrintable(ports.out));
    QVERIFY2(ports.out.contains(QStringLiteral("  free")), qPrintable(ports.out));

    const QStringList line{"-p", "COM3", "-b", "19200", "--parity", "even"};
    const Result all = Tool(QStringList{"read"} + line);
    QCOMPARE(all.code, 0);
    QCOMPARE(Field(all.out, "temperature"), QStringLiteral("23.5 degC"));
    QCOMPARE(Field(all.out, "humidity"), QStringLiteral("56.2 %RH"));
    QCOMPARE(Field(all.out, "address"), QStringLiteral("17"));
    QCOMPARE(Field(all.out, "baud"), QStringLiteral("19200"));
    QCOMPARE(Field(all.out, "parity"), QStringLiteral("even"));
    QCOMPARE(all.out.count(QLatin1Char('\n')), 15);  // every readable register, once

    // JSON, at the module's own station, with the frames logged as the window's monitor does.
    const Result json =
        Tool(QStringList{"read", "temperature", "humidity", "-f", "json", "-s", "17", "-v"} + line);
    QCOMPARE(json.code, 0);
    const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(o.value("station").toInt(), 17);
    QCOMPARE(o.value("temperature").toDouble(), 23.5);
    QCOMPARE(o.value("humidity").toDouble(), 56.2);
    // The station-17 temperature read, CRC from Debian's mbpoll for the same request.
    QVERIFY2(json.err.contains(QStringLiteral("sending:11 03 00 00 00 01 86 9A")),
             qPrintable(json.err));
    QVERIFY2(json.err.contains(QStringLiteral("receive: 11 03 02 00 EB 39 C8")),
             qPrintable(json.err));

    const Result csv = Tool(QStringList{"read", "baud", "--repeat", "2", "-f", "csv"} + line);
    QCOMPARE(csv.code, 0);
    QCOMPARE(csv.out, QStringLiteral("station,field,value,unit\n0,baud,19200,\n0,baud,19200,\n"));
}

void TstCliSim::writeVerifiesAndNamesRestart() {
    auto sim = StartSim(ports_, 3, {"--address", "17"});
    QVERIFY(sim);
    const Result w =
        Tool({"write", "led=off", "temp-offset=-0.5", "baud=19200", "-p", "COM3", "-s", "17"});
    QCOMPARE(w.code, 0);
    QCOMPARE(w.out, QStringLiteral("led = off\ntemp-offset = -0.5 degC\n"
                                   "baud = 19200 (takes effect after a restart)\n"
                                   "restart to put it into effect: tvm84h restart -p COM3 -b 9600 "
                                   "-s 17\n"));
    const Result r =
        Tool({"read", "temp-offset", "temperature", "led", "baud", "-p", "COM3", "-s", "17"});
    QCOMPARE(r.code, 0);
    QCOMPARE(Field(r.out, "temp-offset"), QStringLiteral("-0.5 degC"));
    QCOMPARE(Field(r.out, "temperature"), QStringLiteral("23 degC"));  // 23.5 - 0.5
    QCOMPARE(Field(r.out, "led"), QStringLiteral("off"));
    QCOMPARE(Field(r.out, "baud"), QStringLiteral("19200"));
    // The new address is written last and verified at the address it now answers to.
    const Result a = Tool({"write", "address=18", "hum-offset=1.2", "-p", "COM3", "-s", "17"});
    QCOMPARE(a.code, 0);
    QCOMPARE(a.out, QStringLiteral("hum-offset = 1.2 %RH\naddress = 18\n"));

    // The hint names the restart where the module answers now (its new address, its old line
    // settings): run as printed, it puts the new settings into effect.
    const Result p = Tool({"write", "parity=even", "address=19", "-p", "COM3", "-s", "18"});
    QCOMPARE(p.code, 0);
    const QString hint = p.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).last();
    QCOMPARE(hint,
             QStringLiteral("restart to put it into effect: tvm84h restart -p COM3 -b 9600 -s 19"));
    const Result restart = Tool(hint.section(QStringLiteral("tvm84h "), 1).split(QLatin1Char(' ')));
    QVERIFY2(restart.code == 0, qPrintable(restart.err));
    const Result moved = Tool(
        {"read", "parity", "baud", "-p", "COM3", "-b", "19200", "--parity", "even", "-s", "19"});
    QVERIFY2(moved.code == 0, qPrintable(moved.err));
    QCOMPARE(Field(moved.out, "parity"), QStringLiteral("even"));
}

void TstCliSim::restartAndResetLine() {
    auto sim = StartSim(ports_, 3, {"--address", "17", "--baud", "19200", "--parity", "odd"});
    QVERIFY(sim);
    const QStringList line{"-p", "COM3", "-b", "19200", "--parity", "odd", "-s", "17"};
    QTest::qWait(2100);  // past the power-up window
    const Result late = Tool(QStringList{"reset-line"} + line);
    QCOMPARE(late.code, 5);
    QVERIFY2(late.err.contains(QStringLiteral("exception 04: server device failure")),
             qPrintable(late.err));
    QVERIFY2(late.err.contains(QStringLiteral("reset-line --wait")), qPrintable(late.err));

    // A restart opens the window again.
    const Result restart = Tool(QStringList{"restart"} + line);
    QCOMPARE(restart.code, 0);
    QCOMPARE(restart.out, QStringLiteral("station 17 restarted\n"));
    const Result reset = Tool(QStringList{"reset-line"} + line);
    QCOMPARE(reset.code, 0);
    QCOMPARE(reset.out,
             QStringLiteral("line parameters reset: the module now runs at 9600 8N1, station 1\n"));
    const Result r = Tool({"read", "address", "-p", "COM3", "-s", "1"});
    QCOMPARE(r.code, 0);
    QCOMPARE(Field(r.out, "address"), QStringLiteral("1"));
}

void TstCliSim::resetLineWaitsForPowerUp() {
    // Started before the module exists: it waits, and resets as soon as the module answers.
    LiveTool tool({"reset-line", "--wait", "-p", "COM5", "-b", "38400", "-s", "0"});
    QTest::qWait(500);
    auto sim = StartSim(ports_, 5, {"--address", "9", "--baud", "38400"});
    QVERIFY(sim);
    QCOMPARE(tool.Wait(15000), 0);
    QVERIFY2(tool.Lines().contains(QStringLiteral(
                 "line parameters reset: the module now runs at 9600 8N1, station 1")),
             qPrintable(tool.Lines().join('\n') + tool.Err()));
    const Result r = Tool({"read", "address", "-p", "COM5", "-s", "1"});
    QCOMPARE(Field(r.out, "address"), QStringLiteral("1"));
}

void TstCliSim::resetLineWaitTriesEverySetting_data() {
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("stopBits");
    QTest::addColumn<QString>("shown");
    QTest::newRow("38400 8O1") << "odd" << "1" << "38400 8O1";
    QTest::newRow("38400 8O2") << "odd" << "2" << "38400 8O2";
    QTest::newRow("1200 8E2") << "even" << "2" << "1200 8E2";
}

void TstCliSim::resetLineWaitTriesEverySetting() {
    // A module up for longer than its 2 s: found by a tool told nothing of its line (2 stop
    // bits too), refused, and reset once it is switched off and on again.
    QFETCH(QString, parity);
    QFETCH(QString, stopBits);
    QFETCH(QString, shown);
    const QStringList module{"--address", "9", "--baud", shown.section(' ', 0, 0), "--parity",
                             parity, "--stop-bits", stopBits};
    auto sim = StartSim(ports_, 5, module);
    QVERIFY(sim);
    QTest::qWait(2100);
    LiveTool tool({"reset-line", "--wait", "-p", "COM5", "-s", "0"});
    QElapsedTimer t;
    t.start();
    while (!tool.Err().contains(QStringLiteral("answers at %1, station 0, but was powered "
                                               "up more than 2 s ago")
                                    .arg(shown)) &&
           t.elapsed() < 15000) {
        QTest::qWait(50);
    }
    QVERIFY2(t.elapsed() < 15000, qPrintable(tool.Err()));
    QVERIFY2(tool.Err().contains(QStringLiteral(
                 "at every one of 54 settings (1200 to 115200 bit/s, parity none/even/odd, 1 and "
                 "2 stop bits) in turn, 9600 8N1 first; a full walk takes 3.0 s")),
             qPrintable(tool.Err()));
    sim.reset();
    QTest::qWait(300);
    sim = StartSim(ports_, 5, module);
    QVERIFY(sim);
    QCOMPARE(tool.Wait(15000), 0);
    QCOMPARE(tool.Lines(),
             QStringList{QStringLiteral(
                 "line parameters reset: the module now runs at 9600 8N1, station 1")});
    const Result r = Tool({"read", "address", "baud", "parity", "-p", "COM5", "-s", "1"});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(Field(r.out, "address"), QStringLiteral("1"));
    QCOMPARE(Field(r.out, "parity"), QStringLiteral("none"));
}

// Stopped before any module answered, reset-line --wait says what it tried; what the command
// line fixes is not walked.
void TstCliSim::resetLineSaysWhatItTried_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("tried");
    QTest::newRow("everything") << QStringList{}
                                << "tried 54 settings (1200 to 115200 bit/s, parity "
                                   "none/even/odd, 1 and 2 stop bits), station 0, in ";
    QTest::newRow("--stop-bits 2") << QStringList{"--stop-bits", "2"}
                                   << "tried 27 settings (1200 to 115200 bit/s, parity "
                                      "none/even/odd, 2 stop bit(s)), station 0, in ";
    QTest::newRow("-b 38400") << QStringList{"-b", "38400"}
                              << "tried 6 settings (38400 bit/s, parity none/even/odd, 1 and 2 "
                                 "stop bits), station 0, in ";
    QTest::newRow("all fixed") << QStringList{"-b", "19200", "--parity", "even", "--stop-bits", "1"}
                               << "tried 19200 8E1, station 0";
}

void TstCliSim::resetLineSaysWhatItTried() {
    QFETCH(QStringList, args);
    QFETCH(QString, tried);
    auto sim = StartSim(ports_, 5, {"--no-reply"});
    QVERIFY(sim);
    LiveTool tool(QStringList{"reset-line", "--wait", "-p", "COM5", "-s", "0"} + args);
    QTest::qWait(1500);
    QCOMPARE(tool.Interrupt(), 4);
    QVERIFY2(tool.Err().contains(QStringLiteral("stopped before the module answered; ") + tried),
             qPrintable(tool.Err()));
}

void TstCliSim::restartIsCheckedAtTheNewSettings_data() {
    QTest::addColumn<QStringList>("before");  // run first (empty: nothing)
    QTest::addColumn<QStringList>("args");    // %f: a profile moving the module to 19200 8E1, 5
    QTest::addColumn<QString>("out");
    QTest::addColumn<QStringList>("after");  // where it answers afterwards
    const QStringList at19200e5{"-b", "19200", "--parity", "even", "-s", "5"};
    QTest::newRow("apply") << QStringList{} << QStringList{"apply", "%f", "--restart"}
                           << "PASS: station 1 -> 5: 3 settings written and verified, restarted "
                              "at 19200 8E1\n"
                           << at19200e5;
    QTest::newRow("write") << QStringList{}
                           << QStringList{"write", "baud=19200", "parity=even", "address=5",
                                          "--restart"}
                           << "baud = 19200 (takes effect after a restart)\n"
                              "parity = even (takes effect after a restart)\n"
                              "address = 5\n"
                              "restarted: station 5 answers at 19200 8E1, settings verified\n"
                           << at19200e5;
    // A parity written earlier without a restart comes into force with the rate: the module
    // is awaited where its stored settings say, not where the last write alone would put it.
    QTest::newRow("write, parity written before")
        << QStringList{"write", "parity=odd"}
        << QStringList{"write", "baud=19200", "--restart", "--no-verify"}
        << "baud = 19200 (not verified) (takes effect after a restart)\n"
           "restarted: station 1 answers at 19200 8O1\n"
        << QStringList{"-b", "19200", "--parity", "odd", "-s", "1"};
}

void TstCliSim::restartIsCheckedAtTheNewSettings() {
    QFETCH(QStringList, before);
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    QFETCH(QStringList, after);
    auto sim = StartSim(ports_, 3, {"--address", "1"});
    QVERIFY(sim);
    const QString file = dir_->filePath(QStringLiteral("move.json"));
    QVERIFY(tvm::test::WriteFile(file, kMoveProfile));
    const QStringList line{"-p", "COM3", "-s", "1"};
    if (!before.isEmpty()) {
        QCOMPARE(Tool(before + line).code, 0);
    }
    args.replaceInStrings(QStringLiteral("%f"), file);
    const Result r = Tool(args + line);
    QVERIFY2(r.code == 0, qPrintable(r.err));
    int stamps = 0;
    QCOMPARE(WithoutStamps(r.out, &stamps), out);
    QCOMPARE(stamps, args.first() == QStringLiteral("apply") ? 1 : 0);
    const Result read = Tool(QStringList{"read", "temperature", "-p", "COM3"} + after);
    QVERIFY2(read.code == 0, qPrintable(read.err));
    QCOMPARE(Field(read.out, "temperature"), QStringLiteral("23.5 degC"));
}

void TstCliSim::moduleThatDoesNotComeBackFails_data() {
    QTest::addColumn<QStringList>("args");  // %f: a profile moving the module to 19200 8E1, 5
    QTest::addColumn<QString>("out");
    QTest::newRow("apply") << QStringList{"apply", "%f", "--restart"}
                           << "FAIL (exit 4): 3 of 3 settings written, restart not confirmed\n";
    QTest::newRow("write") << QStringList{"write", "baud=19200", "parity=even", "address=5",
                                          "--restart"}
                           << "baud = 19200 (takes effect after a restart)\n"
                              "parity = even (takes effect after a restart)\n"
                              "address = 5\n";
}

// A module that takes every setting and its restart command, and then stays silent.
void TstCliSim::moduleThatDoesNotComeBackFails() {
    QFETCH(QStringList, args);
    QFETCH(QString, out);
    PtyPair pty;
    QVERIFY(pty.ok());
    QVERIFY(!pty.Publish(ports_.toStdString(), 4).empty());
    std::map<std::uint16_t, std::uint16_t> registers{{tvm::device::kRegTemperature, 235},
                                                     {tvm::device::kRegAddress, 1},
                                                     {tvm::device::kRegBaudCode, 5},
                                                     {tvm::device::kRegParity, 0},
                                                     {tvm::device::kRegStopBits, 0}};
    bool restarted = false;
    PlayedModule module(pty, [&](const tvm::device::Request& request, const ByteBuffer& frame) {
        if (restarted) {
            return ByteBuffer{};
        }
        if (request.function == tvm::device::Function::WriteSingle) {
            registers[request.reg] = request.value;
            restarted = request.reg == tvm::device::kRegRestart;
            return frame;
        }
        const std::uint16_t value = registers[request.reg];
        return tvm::device::ReadReply(request.station, std::span(&value, 1));
    });
    const QString file = dir_->filePath(QStringLiteral("move.json"));
    QVERIFY(tvm::test::WriteFile(file, kMoveProfile));
    args.replaceInStrings(QStringLiteral("%f"), file);
    const Result r =
        Tool(args + QStringList{"-p", "COM4", "-s", "1"}, 30000, [&module] { module.Pump(); });
    QVERIFY(restarted);
    QCOMPARE(r.code, 4);
    QCOMPARE(WithoutStamps(r.out), out);
    QVERIFY2(r.err.contains(QStringLiteral("no answer at 19200 8E1 station 5 within 3 s of the "
                                           "restart; the module may still be at 9600 8N1 "
                                           "station 5")),
             qPrintable(r.err));
}

void TstCliSim::exitCodes_data() {
    QTest::addColumn<QStringList>("simArgs");  // empty: no simulator
    QTest::addColumn<QStringList>("toolArgs");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    const QStringList fast{"-t", "200", "-r", "0"};
    QTest::newRow("2 value out of range")
        << QStringList{} << QStringList{"write", "temp-offset=20", "-s", "1"} << 2
        << "temp-offset=20: must be from -12.8 to 12.7";
    QTest::newRow("2 broadcast write not confirmed")
        << QStringList{} << QStringList{"write", "led=off"} << 2 << "give --station 0";
    QTest::newRow("2 no such field")
        << QStringList{} << QStringList{"read", "colour"} << 2 << "no field \"colour\"";
    QTest::newRow("2 unknown option")
        << QStringList{} << QStringList{"read", "--colour"} << 2 << "colour";
    QTest::newRow("2 rate no port runs")
        << QStringList{} << QStringList{"read", "-b", "4000001"} << 2
        << "--baud 4000001: no port runs at that rate (50 to 4000000 bit/s)";
    QTest::newRow("3 no such port")
        << QStringList{"--baud", "9600"} << QStringList{"read", "-p", "COM9"} << 3
        << "COM9: no such port (ports now: COM3";
    QTest::newRow("4 wrong rate") << QStringList{"--baud", "19200"}
                                  << (QStringList{"read", "temperature"} + fast) << 4
                                  << "no reply from station 0 on COM3 at 9600 8N1";
    QTest::newRow("4 reply lost") << QStringList{"--no-reply"}
                                  << (QStringList{"read", "humidity"} + fast) << 4
                                  << "check the rate (--baud)";
    QTest::newRow("5 bad crc") << QStringList{"--bad-crc"}
                               << (QStringList{"read", "temperature"} + fast) << 5
                               << "garbled reply (bad CRC)";
    QTest::newRow("5 exception") << QStringList{"--exception", "2"}
                                 << (QStringList{"write", "led=off", "-s", "1"} + fast) << 5
                                 << "exception 02: illegal data address";
    // An echoing adapter in front of a module that says nothing: our own request is no answer.
    QTest::newRow("4 echo alone answers no write")
        << QStringList{"--echo", "--no-reply"}
        << (QStringList{"write", "temp-offset=0.5", "-s", "1", "--echo"} + fast) << 4
        << "write of temp-offset=0.5: no reply from station 1";
    QTest::newRow("4 echo alone answers no read")
        << QStringList{"--echo", "--no-reply"} << (QStringList{"read", "temperature"} + fast) << 4
        << "read of temperature: no reply from station 0";
    QTest::newRow("0 split reply after noise")
        << QStringList{"--split", "3", "--split-gap", "30", "--noise-before", "5"}
        << QStringList{"read", "temperature", "-t", "300"} << 0 << "";
    // A leading zero is decimal: station 010 is the module at 10, not at 8.
    QTest::newRow("0 station 010 is ten")
        << QStringList{"--address", "10"}
        << QStringList{"read", "temperature", "-s", "010", "-t", "300"} << 0 << "";
    QTest::newRow("2 empty rate") << QStringList{} << QStringList{"read", "-b", ""} << 2
                                  << "-b/--baud: \"\" is not a whole number";
    QTest::newRow("3 scan of a port that is not there")
        << QStringList{} << QStringList{"scan", "--ports", "200"} << 3 << "COM200: no such port";
}

void TstCliSim::exitCodes() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, toolArgs);
    QFETCH(int, code);
    QFETCH(QString, message);
    std::unique_ptr<SimProcess> sim;
    if (!simArgs.isEmpty()) {
        sim = StartSim(ports_, 3, simArgs);
        QVERIFY(sim);
    }
    const Result r = Tool(toolArgs);
    QVERIFY2(r.code == code, qPrintable(QStringLiteral("exit %1: %2").arg(r.code).arg(r.err)));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    if (code != 0) {
        QCOMPARE(r.err.count(QLatin1Char('\n')) >= 1, true);
    } else {
        QCOMPARE(Field(r.out, "temperature"), QStringLiteral("23.5 degC"));
    }
}

void TstCliSim::busyPortExits3() {
    auto sim = StartSim(ports_, 3);
    QVERIFY(sim);
    tvm::QtPComm holder;  // another program that has the port open
    QCOMPARE(holder.sio_open(3), 0);
    const Result r = Tool({"read", "temperature", "-p", "COM3"});
    QCOMPARE(r.code, 3);
    QVERIFY2(r.err.contains(QStringLiteral("in use by another program")), qPrintable(r.err));
    const Result ports = Tool({"ports"});
    QVERIFY2(ports.out.contains(QStringLiteral("  busy")), qPrintable(ports.out));
}

void TstCliSim::lostPortExits3() {
    auto sim = StartSim(ports_, 3);
    QVERIFY(sim);
    LiveTool tool({"read", "temperature", "--repeat", "100000000", "-p", "COM3"});
    QVERIFY(tool.WaitForLine(QRegularExpression("^temperature")));
    sim.reset();  // the module's link goes away
    QCOMPARE(tool.Wait(10000), 3);
    QVERIFY2(tool.Err().contains(QStringLiteral("COM3 went away")), qPrintable(tool.Err()));
}

void TstCliSim::verifyMismatchExits6() {
    // A module that echoes every write but keeps its old values.
    PtyPair pty;
    QVERIFY(pty.ok());
    QVERIFY(!pty.Publish(ports_.toStdString(), 4).empty());
    PlayedModule module(pty, [](const tvm::device::Request& request, const ByteBuffer& frame) {
        return request.function == tvm::device::Function::WriteSingle
                   ? frame
                   : tvm::test::Frame(QStringLiteral("01 03 02 00 01"));
    });
    const Result r = Tool({"write", "led=off", "update-time=5", "-p", "COM4", "-s", "1"}, 30000,
                          [&module] { module.Pump(); });
    QCOMPARE(r.code, 6);
    QVERIFY2(r.err.contains(QStringLiteral("verify: led reads back on, written off")),
             qPrintable(r.err));
    QVERIFY2(r.err.contains(QStringLiteral("written: led; not written: update-time")),
             qPrintable(r.err));
    QCOMPARE(r.out, QString());
}

void TstCliSim::profileRoundTripBetweenTwoSimulators() {
    // A: station 17 at 19200 8E2, sending an ASCII line every second by itself (protocol 2),
    // which every exchange has to skip.
    auto a = StartSim(ports_, 3,
                      {"--address", "17", "--baud", "19200", "--parity", "even", "--stop-bits", "2",
                       "--protocol", "2", "--auto-send", "1"});
    auto b = StartSim(ports_, 4);
    QVERIFY(a && b);
    const QStringList lineA{"-p",   "COM3",        "-b", "19200", "--parity",
                            "even", "--stop-bits", "2",  "-s",    "17"};
    QCOMPARE(Tool(QStringList{"write", "temp-offset=-0.5", "hum-offset=1.2", "update-time=5",
                              "led-mode=mode2"} +
                  lineA)
                 .code,
             0);
    const QString fileA = dir_->filePath("a.json");
    const Result save = Tool(QStringList{"save", fileA, "--with-offsets"} + lineA);
    QCOMPARE(save.code, 0);
    QCOMPARE(save.out, QStringLiteral("saved 12 settings of station 17 to %1\n").arg(fileA));

    const Result apply = Tool({"apply", fileA, "--restart", "-p", "COM4", "-s", "1"});
    QVERIFY2(apply.code == 0, qPrintable(apply.err));
    QCOMPARE(WithoutStamps(apply.out),
             QStringLiteral("PASS: station 1 -> 17: 12 settings written and verified, restarted at "
                            "19200 8E2\n"));

    // B now runs at A's line settings and address, and holds A's settings.
    const QString fileB = dir_->filePath("b.json");
    QCOMPARE(Tool(QStringList{"save", fileB, "--with-offsets", "-p", "COM4", "-b", "19200",
                              "--parity", "even", "--stop-bits", "2", "-s", "17"})
                 .code,
             0);
    QFile fa(fileA);
    QFile fb(fileB);
    QVERIFY(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
    const QByteArray profile = fa.readAll();
    QCOMPARE(fb.readAll(), profile);
    const QJsonObject settings =
        QJsonDocument::fromJson(profile).object().value("settings").toObject();
    QCOMPARE(settings.value("temp-offset").toDouble(), -0.5);
    QCOMPARE(settings.value("auto-send-protocol").toString(), QStringLiteral("protocol2"));
    QCOMPARE(settings.value("stop-bits").toString(), QStringLiteral("2"));
}

// --address-from: each module of the bench takes the next address, and the record says so.
void TstCliSim::applyGivesAddressesInARow() {
    const QString file = dir_->filePath("line.json");
    QVERIFY(tvm::test::WriteFile(file, R"({"device":"TVM84-H","settings":{"led":"off"}})"));
    const QString record = dir_->filePath("bench.csv");
    auto first = StartSim(ports_, 3, {"--seed", "11"});
    QVERIFY(first);
    LiveTool tool({"apply", file, "--repeat", "--address-from", "30", "-o", record, "-p", "COM3",
                   "-s", "0"});
    QVERIFY2(tool.WaitForLine(QRegularExpression("^module 1: PASS: station 0: 2 settings")),
             qPrintable(tool.Lines().join('\n') + tool.Err()));
    first.reset();
    QTest::qWait(1000);
    auto second = StartSim(ports_, 3, {"--address", "5", "--seed", "12"});
    QVERIFY(second);
    QVERIFY2(tool.WaitForLine(QRegularExpression("^module 2: PASS: station 0: 2 settings")),
             qPrintable(tool.Lines().join('\n') + tool.Err()));
    QCOMPARE(tool.Interrupt(), 0);
    QCOMPARE(Field(Tool({"read", "address", "-p", "COM3", "-s", "31"}).out, "address"),
             QStringLiteral("31"));
    QFile f(record);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 3);
    // module, id, result, exit, station (0: asked at 0, it answers there still), address-given,
    // and the address it ended with; the two modules' own identifiers.
    const QString id1 = QString::number(tvm::sim::RandomIdFor(11, 1));
    const QString id2 = QString::number(tvm::sim::RandomIdFor(12, 5));
    QVERIFY2(rows[1].contains(",1," + id1 + ",pass,0,0,30,") && rows[1].endsWith(",30"),
             qPrintable(rows[1]));
    QVERIFY2(rows[2].contains(",2," + id2 + ",pass,0,0,31,") && rows[2].endsWith(",31"),
             qPrintable(rows[2]));

    // Without --repeat the one module takes N.
    const Result one = Tool({"apply", file, "--address-from", "40", "-p", "COM3", "-s", "31"});
    QVERIFY2(one.code == 0 && one.out.contains(QStringLiteral("station 31 -> 40")),
             qPrintable(one.out + one.err));
    // A range that would pass 247 is refused.
    const Result past = Tool({"apply", file, "--address-from", "248", "-p", "COM3", "-s", "40"});
    QCOMPARE(past.code, 2);
}

void TstCliSim::applyRepeatOnAProductionLine() {
    const QString file = dir_->filePath("line.json");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"({"device":"TVM84-H","settings":{"temp-offset":-0.5,"led":"off"}})");
    f.close();
    auto first = StartSim(ports_, 3);
    QVERIFY(first);
    LiveTool tool({"apply", file, "--repeat", "-p", "COM3", "-s", "0"});
    QVERIFY2(tool.WaitForLine(QRegularExpression(
                 "^module 1: PASS: station 0: 2 settings written and verified; id \\d+ at ")),
             qPrintable(tool.Lines().join('\n') + tool.Err()));
    first.reset();  // taken off the line
    QTest::qWait(1000);
    auto second = StartSim(ports_, 3, {"--address", "5"});
    QVERIFY(second);
    QVERIFY2(tool.WaitForLine(QRegularExpression("^module 2: PASS")),
             qPrintable(tool.Lines().join('\n') + tool.Err()));
    QCOMPARE(tool.Interrupt(), 0);
    QCOMPARE(tool.Lines().last(), QStringLiteral("2 modules: 2 passed, 0 failed"));
    const Result r = Tool({"read", "temp-offset", "led", "-p", "COM3", "-s", "5"});
    QCOMPARE(Field(r.out, "temp-offset"), QStringLiteral("-0.5 degC"));
    QCOMPARE(Field(r.out, "led"), QStringLiteral("off"));
}

void TstCliSim::applyKeepsARecordOfEachModule() {
    const QString file = dir_->filePath("line.json");
    QVERIFY(tvm::test::WriteFile(file, R"({"device":"TVM84-H","settings":{"led":"off"}})"));
    auto sim = StartSim(ports_, 3, {"--address", "7", "--random-id", "4711"});
    QVERIFY(sim);
    // Two runs into one record: the second adds its row after the first's.
    const QString record = dir_->filePath("record.csv");
    const QStringList line{"-p", "COM3", "-s", "7"};
    for (int run = 0; run < 2; ++run) {
        const Result r = Tool(QStringList{"apply", file, "-o", record} + line);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(QStringLiteral("; id 4711 at ")), qPrintable(r.out));
    }
    // A module that is not there is recorded as failed, its identifier unknown.
    const Result absent = Tool({"apply", file, "-o", record, "-p", "COM3", "-s", "9", "-t", "50"});
    QCOMPARE(absent.code, 4);
    QVERIFY2(absent.out.contains(QStringLiteral("FAIL (exit 4): 0 of 1 settings written; id "
                                                "unknown at ")),
             qPrintable(absent.out));
    QFile f(record);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 4);
    const QString fields = QStringLiteral(
        "update-time,temp-offset,hum-offset,led,led-mode,auto-send,auto-send-interval,"
        "auto-send-protocol,baud,stop-bits,parity,address");
    QCOMPARE(rows[0], QStringLiteral("time,port,profile,profile-hash,module,id,result,exit,station,"
                                     "address-given,") +
                          QStringLiteral("before:") +
                          fields.split(',').join(QStringLiteral(",before:")) + ',' + fields);
    // Which port, which profile (its name and a hash of its bytes), the module's count in the
    // record going on across runs, its settings before and after.
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(R"({"device":"TVM84-H","settings":{"led":"off"}})",
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(8));
    const QString after = QStringLiteral("1,0,0,off,mode1,off,10,protocol1,9600,1,none,7");
    QVERIFY2(rows[1].contains(QRegularExpression(
                 "^[0-9T:.+-]+,COM3,line.json," + hash + ",1,4711,pass,0,7,,"
                 "1,0,0,on,mode1,off,10,protocol1,9600,1,none,7," + after + "$")),
             qPrintable(rows.join('\n')));
    QVERIFY2(rows[2].contains(QRegularExpression(
                 "^[0-9T:.+-]+,COM3,line.json," + hash + ",2,4711,pass,0,7,," + after + "," +
                 after + "$")),
             qPrintable(rows.join('\n')));
    QVERIFY2(rows[3].contains(QRegularExpression(",3,,fail,4,9,,,,,,,,,,,,,,,,,,,,,,,,,$")),
             qPrintable(rows[3]));

    // JSON records in place of the PASS/FAIL lines, for a script.
    const Result json = Tool(QStringList{"apply", file, "-f", "json"} + line);
    QCOMPARE(json.code, 0);
    const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
    QCOMPARE(o.value("id").toInt(), 4711);
    QCOMPARE(o.value("result").toString(), QStringLiteral("pass"));
    QCOMPARE(o.value("settings").toObject().value("led").toString(), QStringLiteral("off"));
    QCOMPARE(o.value("settings").toObject().value("baud").toInt(), 9600);
}

void TstCliSim::saveLeavesTheOffsetsOut() {
    auto sim = StartSim(ports_, 3);
    QVERIFY(sim);
    const QStringList line{"-p", "COM3", "-s", "1"};
    QCOMPARE(Tool(QStringList{"write", "temp-offset=-0.5", "hum-offset=1.2"} + line).code, 0);
    const QString file = dir_->filePath("p.json");
    const Result save = Tool(QStringList{"save", file} + line);
    QCOMPARE(save.code, 0);
    QVERIFY2(save.out.startsWith(QStringLiteral("saved 10 settings")), qPrintable(save.out));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QJsonObject settings =
        QJsonDocument::fromJson(f.readAll()).object().value("settings").toObject();
    QVERIFY(!settings.contains("temp-offset") && !settings.contains("hum-offset"));
    QVERIFY(settings.contains("address"));
}

void TstCliSim::calibrateAgainstAReference() {
    // 23.5 degC and 56.2 %RH, steady; the references 23.0 and 50.05.
    auto sim = StartSim(ports_, 3, {"--address", "4"});
    QVERIFY(sim);
    const QStringList line{"-p", "COM3", "-s", "4"};
    const Result c = Tool(
        QStringList{"calibrate", "--temperature", "23.0", "--humidity", "50.05", "--reads", "2"} +
        line);
    QVERIFY2(c.code == 0, qPrintable(c.err));
    QCOMPARE(c.out, QStringLiteral("temperature: reads 23.5 degC (mean of 2), reference 23.0 degC\n"
                                   "humidity: reads 56.2 %RH (mean of 2), reference 50.05 %RH\n"
                                   "temp-offset: 0 -> -0.5 degC; temperature now reads 23 degC "
                                   "(reference 23.0)\n"
                                   "hum-offset: 0 -> -6.2 %RH; humidity now reads 50 %RH "
                                   "(reference 50.05)\n"));
    // -6.15 cannot be held: the module takes tenths, and the tool says it rounded.
    QVERIFY2(c.err.contains(QStringLiteral("hum-offset: -6.15 rounded to -6.2 %RH")),
             qPrintable(c.err));

    // An offset the register cannot hold is refused before anything is written.
    const Result far = Tool(QStringList{"calibrate", "--temperature", "40", "--reads", "1"} + line);
    QCOMPARE(far.code, 1);
    QVERIFY2(far.err.contains(QStringLiteral("temp-offset would be 16.5 degC, outside -12.8 to "
                                             "12.7")),
             qPrintable(far.err));
    QCOMPARE(Field(Tool(QStringList{"read", "temp-offset"} + line).out, "temp-offset"),
             QStringLiteral("-0.5 degC"));

    // A typed offset with more than tenths is written rounded, and said to be.
    const Result w = Tool(QStringList{"write", "temp-offset=0.85"} + line);
    QCOMPARE(w.code, 0);
    QVERIFY2(w.err.contains(QStringLiteral("temp-offset=0.85 rounded to 0.8 degC")),
             qPrintable(w.err));

    auto faulty = StartSim(ports_, 5, {"--sensor-error"});
    QVERIFY(faulty);
    const Result err =
        Tool({"calibrate", "--temperature", "23", "--reads", "1", "-p", "COM5", "-s", "1"});
    QCOMPARE(err.code, 1);
    QVERIFY2(err.err.contains(QStringLiteral("temperature sensor error; nothing calibrated")),
             qPrintable(err.err));
}

// Seven modules on one line (stations 1, 2, 5-9), the line unterminated: scan finds each
// though station 0 draws only collisions, watch logs a row per module per round with the
// absent station as no-reply, read and save take the list, apply refuses it.
void TstCliSim::sharedLine() {
    auto sim = StartSim(ports_, 3, {"--stations", "1,2,5-9", "--baud", "19200", "--floating"});
    QVERIFY(sim);
    const Result scan = Tool({"scan", "--ports", "3", "--rates", "19200", "--parity", "none"});
    QVERIFY2(scan.code == 0, qPrintable(scan.err));
    QVERIFY2(scan.err.contains(QStringLiteral("station 0 draws a garbled reply at 19200 8N1: "
                                              "several modules share the line")),
             qPrintable(scan.err));
    QStringList found;
    for (const QString& l : scan.out.split('\n', Qt::SkipEmptyParts)) {
        found << l.section(QStringLiteral("station "), 1).section(' ', 0, 0);
    }
    QCOMPARE(found, (QStringList{"1", "2", "5", "6", "7", "8", "9"}));

    const QStringList line{"-p", "COM3", "-b", "19200"};
    const Result watch =
        Tool(QStringList{"watch", "-s", "1,2,3,9", "-n", "2", "-i", "0", "-f", "csv", "-t", "100"} +
             line);
    QVERIFY2(watch.code == 0, qPrintable(watch.err));
    const QStringList rows = watch.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 9);
    QCOMPARE(rows[0], QStringLiteral("time,station,temperature_C,humidity_RH,status"));
    const QStringList expected{",1,23.5,56.2,ok", ",2,23.6,56.2,ok", ",3,,,no-reply",
                               ",9,24.1,56.2,ok"};
    for (int i = 1; i < rows.size(); ++i) {
        QVERIFY2(rows[i].endsWith(expected[(i - 1) % 4]), qPrintable(watch.out));
    }
    // The summary at its end, per station: station 3 never answered.
    QVERIFY2(watch.err.contains(QStringLiteral(
                 "      3     2     0             0         2     0          0          0")),
             qPrintable(watch.err));
    QVERIFY2(watch.err.contains(QStringLiteral(
                 "      9     2     2             0         0     0          0          0")),
             qPrintable(watch.err));
    // The table gives tenths as JSON and CSV do: 24.0, not 24.
    const Result table = Tool(QStringList{"watch", "-s", "8", "-n", "1", "-i", "0"} + line);
    QVERIFY2(table.out.contains(QStringLiteral(" 24.0 degC  56.2 %RH  ok")), qPrintable(table.out));
    // -o night.csv without -f: the table of readings the log window plots.
    const QString csv = dir_->filePath(QStringLiteral("night.csv"));
    const Result logged =
        Tool(QStringList{"watch", "-s", "8", "-n", "1", "-i", "0", "-o", csv} + line);
    QVERIFY2(logged.code == 0, qPrintable(logged.err));
    QFile csvFile(csv);
    QVERIFY(csvFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> csvRows = csvFile.readAll().split('\n');
    QCOMPARE(csvRows.value(0), QByteArray("time,station,temperature_C,humidity_RH,status"));
    QVERIFY2(csvRows.value(1).endsWith(",8,24.0,56.2,ok"), csvRows.value(1).constData());

    const Result read = Tool(QStringList{"read", "temperature", "-s", "2,4,9", "-t", "100"} + line);
    QCOMPARE(read.code, 4);  // station 4 is not there; the others are read all the same
    QCOMPARE(read.out, QStringLiteral("station 2\ntemperature          23.6 degC\n\nstation 4\n"
                                      "\nstation 9\ntemperature          24.1 degC\n"));

    const QString file = dir_->filePath(QStringLiteral("site.json"));
    const Result save = Tool(QStringList{"save", file, "-s", "5-6"} + line);
    QVERIFY2(save.code == 0, qPrintable(save.err));
    QVERIFY(QFileInfo::exists(dir_->filePath("site-5.json")) &&
            QFileInfo::exists(dir_->filePath("site-6.json")));
    const Result apply =
        Tool(QStringList{"apply", dir_->filePath("site-5.json"), "-s", "5,6"} + line);
    QCOMPARE(apply.code, 2);
    QVERIFY2(apply.err.contains(QStringLiteral("one station only")), qPrintable(apply.err));
}

void TstCliSim::watchSurvivesTheSimulatorGoingAndComingBack() {
    auto sim = StartSim(ports_, 3);
    QVERIFY(sim);
    const QString file = dir_->filePath("log.csv");
    // -i 0: as fast as the line goes, but a lost port is tried again only every 500 ms.
    LiveTool tool({"watch", "-i", "0", "-f", "csv", "-p", "COM3", "-o", file});
    // With --output and no terminal, standard output stays empty: follow the file.
    QFile log(file);
    const auto rows = [&] {
        log.close();
        log.open(QIODevice::ReadOnly);
        return QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts);
    };
    const auto waitRows = [&](const QRegularExpression& re, qsizetype from) {
        for (int i = 0; i < 150; ++i) {
            const QStringList r = rows();
            for (qsizetype k = from; k < r.size(); ++k) {
                if (re.match(r[k]).hasMatch()) {
                    return k;
                }
            }
            QTest::qWait(100);
        }
        return qsizetype{-1};
    };
    const QRegularExpression ok(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d,0,23\.5,56\.2,ok$)");
    const qsizetype firstOk = waitRows(ok, 1);
    QVERIFY2(firstOk > 0, qPrintable(rows().join('\n')));
    sim.reset();
    QElapsedTimer away;
    away.start();
    const qsizetype lost = waitRows(QRegularExpression(",port-lost$"), firstOk);
    QVERIFY2(lost > firstOk, qPrintable(rows().join('\n')));
    QTest::qWait(1000);
    sim = StartSim(ports_, 3);
    QVERIFY(sim);
    const qsizetype back = waitRows(ok, lost);
    QVERIFY2(back > lost, qPrintable(rows().join('\n')));
    // One port-lost row per 500 ms at most, not a row per turn of the loop.
    QVERIFY2(
        back - lost <= away.elapsed() / 500 + 2,
        qPrintable(
            QStringLiteral("%1 port-lost rows in %2 ms").arg(back - lost).arg(away.elapsed())));
    QCOMPARE(tool.Interrupt(), 0);
    QCOMPARE(rows().first(), QStringLiteral("time,station,temperature_C,humidity_RH,status"));
    QVERIFY2(tool.Err().contains(QStringLiteral("COM3 is back")), qPrintable(tool.Err()));
}

void TstCliSim::scanFindsTheModuleAmongSilentPorts() {
    std::vector<std::unique_ptr<PtyPair>> silent;
    for (int n = 1; n <= 16; ++n) {
        if (n == 3) {
            continue;
        }
        silent.push_back(std::make_unique<PtyPair>());
        QVERIFY(silent.back()->ok());
        QVERIFY(!silent.back()->Publish(ports_.toStdString(), n).empty());
    }
    auto sim = StartSim(ports_, 3, {"--address", "17", "--baud", "19200", "--parity", "even"});
    QVERIFY(sim);
    // Every default but the probe timeout, raised for a loaded machine (a missed probe is a
    // missed module).
    const Result r = Tool({"scan", "-t", "150"});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(r.out, QStringLiteral("COM3  19200 8E1  station 17  temperature 23.5 degC\n"));
    const Result json = Tool({"scan", "--ports", "2-4", "--rates", "9600,19200", "--parity", "even",
                              "-t", "150", "-f", "json"});
    QCOMPARE(json.code, 0);
    QCOMPARE(json.out,
             QStringLiteral("{\"port\":\"COM3\",\"baud\":19200,\"parity\":\"even\",\"stop_bits\":1,"
                            "\"station\":17,\"temperature\":23.5}\n"));
    const Result none = Tool({"scan", "--ports", "1-2,4"});
    QCOMPARE(none.code, 4);
    QVERIFY2(none.err.contains(QStringLiteral("no module found on 3 port(s) at 27 line settings")),
             qPrintable(none.err));
}

void TstCliSim::moduleAtARateOutsideTheTable_data() {
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<bool>("moveThere");  // the tool writes baud=56000 and restarts it first
    QTest::newRow("started at 56000") << QStringList{"--address", "17", "--baud", "56000"} << false;
    QTest::newRow("moved there by the tool") << QStringList{"--address", "17"} << true;
}

// 56000 bit/s has no code in the window's table: the tool sets it in bit/s, reads there,
// finds the module there, and reaches it there for a restart and a line reset.
void TstCliSim::moduleAtARateOutsideTheTable() {
    QFETCH(QStringList, simArgs);
    QFETCH(bool, moveThere);
    auto sim = StartSim(ports_, 3, simArgs);
    QVERIFY(sim);
    const QStringList at56000{"-p", "COM3", "-b", "56000", "-s", "17"};
    if (moveThere) {
        const Result w = Tool({"write", "baud=56000", "-p", "COM3", "-s", "17"});
        QVERIFY2(w.code == 0, qPrintable(w.err));
        QCOMPARE(w.out,
                 QStringLiteral("baud = 56000 (takes effect after a restart)\nrestart to "
                                "put it into effect: tvm84h restart -p COM3 -b 9600 -s 17\n"));
        QCOMPARE(Tool({"restart", "-p", "COM3", "-s", "17"}).code, 0);
    }
    const Result r = Tool(QStringList{"read", "temperature", "baud"} + at56000);
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(Field(r.out, "temperature"), QStringLiteral("23.5 degC"));
    QCOMPARE(Field(r.out, "baud"), QStringLiteral("56000"));
    const Result old = Tool({"read", "temperature", "-p", "COM3", "-s", "17", "-t", "200"});
    QCOMPARE(old.code, 4);  // nothing answers at 9600

    const Result scan = Tool({"scan", "--ports", "3", "-t", "150"});
    QVERIFY2(scan.code == 0, qPrintable(scan.err));
    QCOMPARE(scan.out, QStringLiteral("COM3  56000 8N1  station 17  temperature 23.5 degC\n"));

    QCOMPARE(Tool(QStringList{"restart"} + at56000).code, 0);
    const Result reset = Tool(QStringList{"reset-line"} + at56000);
    QVERIFY2(reset.code == 0, qPrintable(reset.err));
    QCOMPARE(Field(Tool({"read", "address", "-p", "COM3", "-s", "1"}).out, "address"),
             QStringLiteral("1"));
}

// A port whose driver keeps its rate: a write that would move the module to a rate the port
// cannot follow writes nothing, and the tool refuses to wait at that rate.
// Machine-readable output: numbers as numbers (tenths with one decimal, a baud rate as a
// number), a sensor error as null with the row's status saying why.
void TstCliSim::jsonForMachines() {
    auto sim = StartSim(ports_, 3, {"--sensor-error", "--address", "17"});
    QVERIFY(sim);
    const Result r = Tool(
        {"read", "temperature", "baud", "temp-offset", "-p", "COM3", "-s", "17", "-f", "json"});
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(r.out, QStringLiteral("{\"station\":17,\"temperature\":null,\"baud\":9600,"
                                   "\"temp-offset\":0.0,\"status\":\"sensor-error\"}\n"));
    const Result w = Tool({"watch", "-n", "1", "-i", "0", "-p", "COM3", "-s", "17", "-f", "json"});
    QVERIFY2(w.code == 0, qPrintable(w.err));
    const QJsonObject row = QJsonDocument::fromJson(w.out.toUtf8()).object();
    QVERIFY2(row.value("temperature").isNull(), qPrintable(w.out));
    QCOMPARE(row.value("status").toString(), QStringLiteral("sensor-error"));
}

// A scan stopped by Ctrl+C keeps what it found and says it did not finish (exit 130, as
// shells expect of an interrupted command).
void TstCliSim::interruptedScanExits130() {
    auto sim = StartSim(ports_, 3, {});
    QVERIFY(sim);
    LiveTool scan(
        {"scan", "--ports", "3", "--rates", "9600", "--parity", "none", "--stations", "1-247"});
    QVERIFY2(scan.WaitForLine(QRegularExpression(QStringLiteral("^COM3  9600 8N1  station 1"))),
             qPrintable(scan.Err()));
    QCOMPARE(scan.Interrupt(), 130);
    QVERIFY2(scan.Err().contains(QStringLiteral("scan stopped before its end: 1 module(s)")),
             qPrintable(scan.Err()));
}

void TstCliSim::rateThePortCannotRunIsRefused() {
    auto sim = StartSim(ports_, 3, {"--address", "17"});
    QVERIFY(sim);
    if (!LockRate(sim->Device().toStdString())) {
        QSKIP("locking a terminal's rate needs CAP_SYS_ADMIN");
    }
    const QStringList fields{"read", "led", "baud", "-p", "COM3", "-s", "17"};
    const Result before = Tool(fields);
    QVERIFY2(before.code == 0, qPrintable(before.err));
    QCOMPARE(Field(before.out, "baud"), QStringLiteral("9600"));

    const Result w = Tool({"write", "led=off", "baud=56000", "-p", "COM3", "-s", "17"});
    QCOMPARE(w.code, 2);
    QCOMPARE(w.out, QString());
    QVERIFY2(w.err.contains(QStringLiteral("the device refuses 56000 baud")), qPrintable(w.err));
    QVERIFY2(w.err.contains(QStringLiteral("baud=56000 not written")), qPrintable(w.err));
    QCOMPARE(Tool(fields).out, before.out);

    const Result read = Tool({"read", "temperature", "-p", "COM3", "-b", "56000"});
    QCOMPARE(read.code, 2);
    QVERIFY2(read.err.contains(QStringLiteral("the device refuses 56000 baud")),
             qPrintable(read.err));
    const Result wait = Tool({"reset-line", "--wait", "-p", "COM3", "-b", "56000", "-s", "0"});
    QCOMPARE(wait.code, 2);

    // Told to, it writes the rate all the same (no verify: the restart has not happened).
    const Result forced =
        Tool({"write", "baud=56000", "--force", "--no-verify", "-p", "COM3", "-s", "17"});
    QVERIFY2(forced.code == 0, qPrintable(forced.err));
    QCOMPARE(Field(Tool(fields).out, "baud"), QStringLiteral("56000"));
}

void TstCliSim::lateReadKeepsEachValueInItsField() {
    QFETCH(int, delayMs);
    QFETCH(QStringList, timeout);
    auto sim = StartSim(ports_, 3, {"--reply-delay", QString::number(delayMs)});
    QVERIFY(sim);
    const Result r = Tool(QStringList{"read", "temperature", "humidity", "-p", "COM3"} + timeout);
    const QString t = Field(r.out, "temperature");
    const QString h = Field(r.out, "humidity");
    const QString all = QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err);
    // A value that prints is the right one; one that does not is a reply that did not come.
    QVERIFY2(t.isEmpty() || t == QStringLiteral("23.5 degC"), qPrintable(all));
    QVERIFY2(h.isEmpty() || h == QStringLiteral("56.2 %RH"), qPrintable(all));
    if (r.code == 0) {
        QVERIFY2(!t.isEmpty() && !h.isEmpty(), qPrintable(all));
    } else {
        QVERIFY2(r.code == 4 && r.err.contains(QStringLiteral(": no reply from station 0")),
                 qPrintable(all));
    }
}

void TstCliSim::lateWriteIsReportedAsItWent() {
    QFETCH(int, delayMs);
    QFETCH(QStringList, timeout);
    const QString state = dir_->filePath(QStringLiteral("state.json"));
    auto sim = StartSim(ports_, 3, {"--reply-delay", QString::number(delayMs), "--state", state});
    QVERIFY(sim);
    const Result w =
        Tool(QStringList{"write", "temp-offset=1.5", "-p", "COM3", "-s", "1"} + timeout);
    const int applied = StoredSetting(state, QStringLiteral("tempOffset"));
    const QString all =
        QStringLiteral("exit %1, module holds %2\n%3%4").arg(w.code).arg(applied).arg(w.out, w.err);
    if (w.code == 0) {
        QCOMPARE(w.out, QStringLiteral("temp-offset = 1.5 degC\n"));
        QVERIFY2(applied == 15, qPrintable(all));
        const Result r = Tool({"read", "temp-offset", "-p", "COM3", "-s", "1", "-t", "2000"});
        QCOMPARE(Field(r.out, "temp-offset"), QStringLiteral("1.5 degC"));
        return;
    }
    // A reply that never came leaves the tool without an answer; a late one is never taken for
    // a garbled, refused or wrong one.
    QVERIFY2(w.code == 4 && w.err.contains(QStringLiteral(": no reply from station 1")),
             qPrintable(all));
    if (w.err.contains(QStringLiteral("read-back of temp-offset"))) {
        // The module echoed the write: it went out, whatever its read-back did.
        QVERIFY2(w.err.contains(QStringLiteral("written: temp-offset;")), qPrintable(all));
    }
}

void TstCliSim::lateWatchKeepsEachValueInItsColumn() {
    QFETCH(int, delayMs);
    QFETCH(QStringList, timeout);
    auto sim = StartSim(ports_, 3, {"--reply-delay", QString::number(delayMs)});
    QVERIFY(sim);
    const Result r =
        Tool(QStringList{"watch", "-n", "2", "-i", "0", "-f", "csv", "-p", "COM3"} + timeout);
    QVERIFY2(r.code == 0, qPrintable(r.err));
    const QStringList rows = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.first(), QStringLiteral("time,station,temperature_C,humidity_RH,status"));
    for (const QString& row : rows.mid(1)) {
        const QStringList c = row.split(QLatin1Char(','));
        QVERIFY2(c.size() == 5, qPrintable(row));
        QVERIFY2(c[2].isEmpty() || c[2] == QStringLiteral("23.5"), qPrintable(r.out));
        QVERIFY2(c[3].isEmpty() || c[3] == QStringLiteral("56.2"), qPrintable(r.out));
        QVERIFY2((c[4] == QStringLiteral("ok")) == (!c[2].isEmpty() && !c[3].isEmpty()),
                 qPrintable(r.out));
    }
}

void TstCliSim::lateScanNamesNoWrongSetting_data() {
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QStringList>("timeout");  // empty: the scan's own per rate
    QTest::addColumn<bool>("found");           // it must find the module
    // The scan's own probe timeout is about 54 ms at these rates.
    QTest::newRow("in time") << 30 << QStringList{"-t", "150"} << true;
    QTest::newRow("after the probe's timeout") << 120 << QStringList{} << false;
    QTest::newRow("in the next setting's probe") << 190 << QStringList{} << false;
    QTest::newRow("twice a chosen timeout") << 200 << QStringList{"-t", "100"} << false;
}

void TstCliSim::lateScanNamesNoWrongSetting() {
    QFETCH(int, delayMs);
    QFETCH(QStringList, timeout);
    QFETCH(bool, found);
    auto sim = StartSim(
        ports_, 3,
        {"--baud", "19200", "--parity", "even", "--reply-delay", QString::number(delayMs)});
    QVERIFY(sim);
    // The module's setting comes fifth: a late reply to the probe there meets the probe at
    // 19200 8O1, where the module answers nothing.
    const Result r = Tool(QStringList{"scan", "--ports", "3", "--rates", "9600,19200"} + timeout);
    const QString all = QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err);
    if (r.code == 4 && !found) {
        QVERIFY2(r.out.isEmpty(), qPrintable(all));
        QVERIFY2(r.err.contains(QStringLiteral("no module found on 1 port(s) at 6 line settings")),
                 qPrintable(all));
        return;
    }
    QVERIFY2(r.code == 0, qPrintable(all));
    QCOMPARE(r.out, QStringLiteral("COM3  19200 8E1  station 1  temperature 23.5 degC\n"));
}

void TstCliSim::echoingAdapter_data() {
    QTest::addColumn<QStringList>("args");  // %p: the port, %n: its number, %f: a file of its own
    QTest::addColumn<bool>("told");         // --echo on the echoing line, --no-echo on the other
    QTest::addColumn<QString>("field");     // a field the command changed, read afterwards
    QTest::addColumn<QString>("value");
    const QString none;
    for (const bool told : {false, true}) {
        const char* how = told ? ", told" : ", learned";
        QTest::addRow("read%s", how) << QStringList{"read", "-p", "%p"} << told << none << none;
        QTest::addRow("write%s", how)
            << QStringList{"write", "temp-offset=0.5", "-p", "%p", "-s", "17"} << told
            << QStringLiteral("temp-offset") << QStringLiteral("0.5 degC");
        QTest::addRow("restart%s", how)
            << QStringList{"restart", "-p", "%p", "-s", "17"} << told << none << none;
        QTest::addRow("reset-line%s", how)
            << QStringList{"reset-line", "-p", "%p", "-s", "17"} << told
            << QStringLiteral("address") << QStringLiteral("1");
        QTest::addRow("save%s", how)
            << QStringList{"save", "%f", "-p", "%p"} << told << none << none;
        QTest::addRow("apply%s", how) << QStringList{"apply", "%f", "-p", "%p", "-s", "17"} << told
                                      << QStringLiteral("led") << QStringLiteral("off");
        QTest::addRow("watch%s", how)
            << QStringList{"watch", "-n", "2", "-i", "0", "-f", "csv", "-p", "%p"} << told << none
            << none;
        QTest::addRow("scan%s", how)
            << QStringList{"scan", "--ports", "%n", "-t", "150"} << told << none << none;
    }
}

void TstCliSim::echoingAdapter() {
    QFETCH(QStringList, args);
    QFETCH(bool, told);
    QFETCH(QString, field);
    QFETCH(QString, value);
    // The same module twice: on COM3 behind an adapter that echoes every request byte, on COM4
    // behind a plain one. Within 2 s of power-up, for reset-line.
    auto echoing = StartSim(ports_, 3, {"--address", "17", "--echo"});
    auto plain = StartSim(ports_, 4, {"--address", "17"});
    QVERIFY(echoing && plain);
    struct Run {
        Result result;
        QByteArray file;
        QString after;  // every field, read afterwards
    };
    const auto run = [&](int com, const QString& echo) {
        const QString port = QStringLiteral("COM%1").arg(com);
        const QString file = dir_->filePath(port + QStringLiteral(".json"));
        QFile profile(file);
        if (profile.open(QIODevice::WriteOnly)) {
            profile.write(R"({"device":"TVM84-H","settings":{"temp-offset":-0.5,"led":"off"}})");
            profile.close();
        }
        QStringList a;
        const QStringList flag = echo.isEmpty() ? QStringList{} : QStringList{echo};
        for (QString arg : args) {
            a << arg.replace(QStringLiteral("%p"), port)
                     .replace(QStringLiteral("%n"), QString::number(com))
                     .replace(QStringLiteral("%f"), file);
        }
        Run r{Tool(a + flag), {}, {}};
        // What differs by itself: the port's name, the file's, the time of a watch row.
        r.result.out.replace(file, QStringLiteral("FILE"))
            .replace(port, QStringLiteral("COMn"))
            .replace(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT[\d:.+-]+,)"),
                                        QRegularExpression::MultilineOption),
                     QStringLiteral("TIME,"));
        if (profile.open(QIODevice::ReadOnly)) {
            r.file = profile.readAll();
        }
        const Result fields = Tool(QStringList{"read", "-p", port} + flag);
        r.after = fields.code == 0 ? fields.out : fields.err;
        return r;
    };
    const Run withEcho = run(3, told ? QStringLiteral("--echo") : QString());
    const Run without = run(4, told ? QStringLiteral("--no-echo") : QString());
    QVERIFY2(without.result.code == 0, qPrintable(without.result.err));
    QVERIFY2(withEcho.result.code == 0, qPrintable(withEcho.result.err));
    QCOMPARE(WithoutStamps(withEcho.result.out), WithoutStamps(without.result.out));
    QCOMPARE(withEcho.file, without.file);
    QCOMPARE(withEcho.after, without.after);
    if (!field.isEmpty()) {
        QCOMPARE(Field(withEcho.after, field), value);
    }
}

void TstCliSim::lateReplyStaysInItsProcess() {
    // A module 700 ms slow and a 500 ms timeout: the humidity read is retried, and the copy's
    // reply is still owed when the process ends. Each run must keep it to itself.
    auto sim = StartSim(ports_, 3, {"--reply-delay", "700"});
    QVERIFY(sim);
    for (int run = 0; run < 3; ++run) {
        const Result r =
            Tool({"read", "temperature", "humidity", "-p", "COM3", "-s", "1", "-t", "500"});
        const QString all = QStringLiteral("run %1, exit %2\n%3%4").arg(run).arg(r.code).arg(r.out,
                                                                                        r.err);
        const QString t = Field(r.out, "temperature");
        const QString h = Field(r.out, "humidity");
        QVERIFY2(t.isEmpty() || t == QStringLiteral("23.5 degC"), qPrintable(all));
        QVERIFY2(h.isEmpty() || h == QStringLiteral("56.2 %RH"), qPrintable(all));
        QVERIFY2(r.code == 0 || r.code == 4, qPrintable(all));
    }
}

void TstCliSim::writeAnsweredLateIsReadBack_data() {
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("readBack");  // the write itself went unanswered
    // The echo learned by a read first: that read's late replies teach the line the module's
    // turnaround, and the write then waits long enough for its own reply.
    QTest::newRow("echo learned first") << QStringList{} << false;
    // No read before it: the write goes unanswered, its register is read back.
    QTest::newRow("--no-echo") << QStringList{"--no-echo"} << true;
    QTest::newRow("--no-echo --no-verify") << QStringList{"--no-echo", "--no-verify"} << true;
}

void TstCliSim::writeAnsweredLateIsReadBack() {
    QFETCH(QStringList, extra);
    QFETCH(bool, readBack);
    // Every reply comes after both attempts were given up: the module takes the write all the
    // same, and the tool must say so rather than "not written".
    const QString state = dir_->filePath(QStringLiteral("state.json"));
    auto sim = StartSim(ports_, 3, {"--reply-delay", "1100", "--state", state});
    QVERIFY(sim);
    const Result w = Tool(QStringList{"write", "temp-offset=1.5", "-p", "COM3", "-s", "1", "-t",
                                      "500"} +
                          extra);
    const QString all = QStringLiteral("exit %1\n%2%3").arg(w.code).arg(w.out, w.err);
    QVERIFY2(w.code == 0, qPrintable(all));
    QCOMPARE(StoredSetting(state, QStringLiteral("tempOffset")), 15);
    QVERIFY2(w.out.startsWith(QStringLiteral("temp-offset = 1.5 degC")), qPrintable(all));
    QVERIFY2(!w.err.contains(QStringLiteral("not written: temp-offset")), qPrintable(all));
    QCOMPARE(w.err.contains(QStringLiteral(
                 "temp-offset=1.5 written (the module answered late; read back)")),
             readBack);
}

void TstCliSim::echoWithoutModulePassesNoWrite_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("write") << QStringList{"write", "temp-offset=0.5"};
    QTest::newRow("write --no-verify") << QStringList{"write", "temp-offset=0.5", "--no-verify"};
    QTest::newRow("restart") << QStringList{"restart"};
    QTest::newRow("reset-line") << QStringList{"reset-line"};
}

void TstCliSim::echoWithoutModulePassesNoWrite() {
    QFETCH(QStringList, args);
    // An adapter that returns every request byte for byte, and no module behind it.
    PtyPair pty;
    QVERIFY(pty.ok());
    QVERIFY(!pty.Publish(ports_.toStdString(), 4).empty());
    PlayedModule echo(pty, [](const tvm::device::Request&, const ByteBuffer& frame) {
        return frame;
    });
    const Result r = Tool(args + QStringList{"-p", "COM4", "-s", "1", "-t", "100"}, 30000,
                          [&echo] { echo.Pump(); });
    const QString all = QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err);
    QVERIFY2(r.code == 4, qPrintable(all));
    QVERIFY2(!r.out.contains(QStringLiteral("temp-offset =")), qPrintable(all));
    QVERIFY2(r.err.contains(QStringLiteral("no reply from station 1")), qPrintable(all));
}

void TstCliSim::errorsNameTheStationAsked_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("read") << QStringList{"read", "temperature"};
    QTest::newRow("save") << QStringList{"save", "%f"};
    QTest::newRow("read, station 2 first") << QStringList{"read", "temperature", "%s21"};
}

void TstCliSim::errorsNameTheStationAsked() {
    QFETCH(QStringList, args);
    // Only station 1 is there; the list asks 1 and 2 (or 2 and 1).
    auto sim = StartSim(ports_, 3, {"--address", "1"});
    QVERIFY(sim);
    QStringList stations{"-s", "1,2"};
    if (args.last() == QStringLiteral("%s21")) {
        args.removeLast();
        stations = QStringList{"-s", "2,1"};
    }
    args.replaceInStrings(QStringLiteral("%f"), dir_->filePath(QStringLiteral("site.json")));
    const Result r = Tool(args + stations + QStringList{"-p", "COM3", "-t", "100"});
    const QString all = QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err);
    QVERIFY2(r.err.contains(QStringLiteral("no reply from station 2")), qPrintable(all));
    QVERIFY2(!r.err.contains(QStringLiteral("no reply from station 1")), qPrintable(all));
}

void TstCliSim::scanFindsASlowModule_data() {
    QTest::addColumn<int>("delayMs");
    QTest::newRow("80 ms") << 80;
    QTest::newRow("150 ms") << 150;
    QTest::newRow("300 ms") << 300;
}

void TstCliSim::scanFindsASlowModule() {
    QFETCH(int, delayMs);
    auto sim = StartSim(ports_, 3, {"--reply-delay", QString::number(delayMs)});
    QVERIFY(sim);
    const Result r = Tool({"scan", "--ports", "3", "--rates", "9600", "--parity", "none"}, 60000);
    const QString all = QStringLiteral("exit %1\n%2%3").arg(r.code).arg(r.out, r.err);
    QVERIFY2(r.code == 0, qPrintable(all));
    QVERIFY2(r.out.contains(QStringLiteral("COM3")), qPrintable(all));
    QVERIFY2(r.err.contains(QStringLiteral("answers slowly")), qPrintable(all));
    QVERIFY2(r.err.contains(QStringLiteral("give it -t ")), qPrintable(all));
}

QTEST_GUILESS_MAIN(TstCliSim)
#include "tst_cli_sim.moc"
