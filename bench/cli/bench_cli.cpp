// tvm84h's speed against its yardsticks, over pseudo-terminals and the simulator program, each
// figure set against its yardstick measured (or computed) in the same run:
//   reads [N]  per-read time of tvm84h and of Debian's mbpoll reading the temperature register
//              of one simulator, N reads in one process each (N and 1 reads, the difference
//              divided by N - 1, so start-up cancels), at 9600 and 115200 8N1, three rounds
//              taking the median; beside the wire time of request plus reply. tvm84h runs
//              twice: with the standard inter-frame gap (t3.5) and with --frame-gap 0, which is
//              how libmodbus sends.
//   scan [R]   16 silent ports, all rates: tvm84h scan against the window's search walk over
//              the same ports (its timings, from cautocomm.h); then the time until tvm84h names
//              a simulator at COM3 19200 8E1 station 17 among 15 silent ports. Each the median
//              of R runs (default 3; a run of each takes about 5 s).
//   watch [S]  watch --interval 0 at 115200 8N1 for S seconds (default 60): rows and reads per
//              second against the wire limit, CPU share and RSS of the process every 10 s.
//   shared [S] ten simulated modules on one line (stations 1-10) at 115200 8N1: watch
//              --station 1-10 --interval 0 for S seconds (default 30), rounds per second
//              against the wire limit of a round (10 request+reply pairs with the t3.5 gaps on
//              either side, and the 20 watch sends: temperature and humidity apart); then a
//              walk of stations 1-247 (scan, where station 0 draws the collision of two
//              modules) at 9600 and 115200 8N1, beside the wire time of its 247 requests.
// Usage: bench_cli [reads|scan|watch|shared|all] [N, R or S]
#include "cautocomm.h"
#include "clock.h"
#include "global.h"
#include "line.h"
#include "pty_pair.h"
#include "sim_harness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

using tvm::master::LineSettings;
using tvm::master::LineTiming;
using tvm::master::Parity;

constexpr std::size_t kRequestChars = 8;
constexpr std::size_t kReplyChars = 7;  // one register

QString g_ports;  // the port directory of this run

std::unique_ptr<tvm::test::SimProcess> Sim(int com, QStringList extra) {
    QStringList args{"--port-dir", g_ports, "--com", QString::number(com), "--no-drift"};
    args << extra;
    auto sim = std::make_unique<tvm::test::SimProcess>(args);
    if (!sim->Start()) {
        std::fprintf(stderr, "simulator: %s\n", qPrintable(sim->Error()));
        std::exit(1);
    }
    return sim;
}

// Wall milliseconds of one run of program to its end; its exit code in *code.
double RunMs(const QString& program, const QStringList& args, int* code = nullptr) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    p.waitForFinished(600000);
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    if (code != nullptr) {
        *code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double WireMsPerRead(const LineSettings& line) {
    return static_cast<double>(LineTiming::Of(line).WireUs(kRequestChars + kReplyChars)) / 1000.0;
}

void Reads(int n) {
    struct Case {
        std::int32_t baud;
        int reads;
    };
    for (const Case c : {Case{9600, std::max(20, n / 5)}, Case{115200, n}}) {
        auto sim = Sim(3, {"--baud", QString::number(c.baud), "--address", "1"});
        const QString rate = QString::number(c.baud);
        const auto tool = [&](int reads, bool noGap) {
            QStringList args{"read", "temperature", "--repeat", QString::number(reads),
                             "-p",   "COM3",        "-b",       rate,
                             "-s",   "1",           "-f",       "csv"};
            if (noGap) {
                args << "--frame-gap"
                     << "0";
            }
            return RunMs(QStringLiteral(TVM84H_PROGRAM), args);
        };
        const auto mbpoll = [&](int reads) {
            QStringList stations;
            for (int i = 0; i < reads; ++i) {
                stations << "1";
            }
            return RunMs(QStringLiteral("mbpoll"),
                         {"-m", "rtu", "-b", rate, "-P", "none", "-a", stations.join(','), "-r",
                          "1", "-1", sim->Link()});
        };
        std::vector<double> ours;
        std::vector<double> oursNoGap;
        std::vector<double> theirs;
        for (int round = 0; round < 3; ++round) {
            const double d = c.reads - 1;
            theirs.push_back((mbpoll(c.reads) - mbpoll(1)) / d);
            ours.push_back((tool(c.reads, false) - tool(1, false)) / d);
            oursNoGap.push_back((tool(c.reads, true) - tool(1, true)) / d);
        }
        const double mb = Median(theirs);
        const double us = Median(ours);
        const double ng = Median(oursNoGap);
        const LineSettings line{c.baud, Parity::None, 1};
        std::printf(
            "read %6d 8N1, %4d reads/process: wire %.2f ms | mbpoll %.2f ms | tvm84h %.2f ms "
            "(ratio %.2f) | tvm84h --frame-gap 0 %.2f ms (ratio %.2f) | t3.5 %.2f ms\n",
            c.baud, c.reads, WireMsPerRead(line), mb, us, us / mb, ng, ng / mb,
            static_cast<double>(LineTiming::Of(line).t35Us) / 1000.0);
        std::fflush(stdout);
    }
}

// The window's search walk over 16 ports that open and stay silent, from its timings.
double WindowWalkMs() {
    tvm::cAutoComm walk(tvm::RealClock::Instance());
    double perPort = 0;
    for (const std::int32_t rate : walk.BaudList()) {
        if (tvm::Global::BaudToCode(rate) >= 0) {
            perPort += tvm::cAutoComm::ProbeWaitMs(8, rate);  // the 8-byte probe
        }
        perPort += tvm::cAutoComm::kNextProbeMs;
    }
    return tvm::cAutoComm::kStartDelayMs +
           perPort * (tvm::cAutoComm::kLastPort - tvm::cAutoComm::kFirstPort + 1);
}

void ScanBench(int rounds) {
    std::vector<std::unique_ptr<tvm::test::PtyPair>> silent;
    for (int n = 1; n <= 16; ++n) {
        silent.push_back(std::make_unique<tvm::test::PtyPair>());
        silent.back()->Publish(g_ports.toStdString(), n);
    }
    int code = 0;
    std::vector<double> runs;
    for (int i = 0; i < rounds; ++i) {
        runs.push_back(RunMs(QStringLiteral(TVM84H_PROGRAM), {"scan"}, &code));
    }
    const double scan = Median(runs);
    const double window = WindowWalkMs();
    std::printf(
        "scan 16 silent ports x 8 rates x 3 parities (exit %d): tvm84h %.0f ms | window's "
        "walk (8N1 only, 11 rates) %.0f ms | %.1fx faster\n",
        code, scan, window, window / scan);

    // The simulator at COM3 among the others.
    silent.erase(silent.begin() + 2);
    auto sim = Sim(3, {"--address", "17", "--baud", "19200", "--parity", "even"});
    std::vector<double> found;
    std::vector<double> total;
    QByteArray line;
    for (int i = 0; i < rounds; ++i) {
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start(QStringLiteral(TVM84H_PROGRAM), {"scan"});
        double at = -1;
        while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
            if (at < 0 && p.canReadLine()) {
                at = static_cast<double>(t.nsecsElapsed()) / 1e6;
                line = p.readLine().trimmed();
            }
            p.waitForReadyRead(1);
            if (p.state() == QProcess::NotRunning && at >= 0) {
                break;
            }
        }
        found.push_back(at);
        total.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::printf("scan finds \"%s\" after %.0f ms (the walk of all 16 ports ends at %.0f ms)\n",
                line.constData(), Median(found), Median(total));
    std::fflush(stdout);
}

struct Sample {
    double cpuS = 0;
    long rssKiB = 0;
};

Sample ProcSample(qint64 pid) {
    Sample s;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (f.size() > 13) {
            s.cpuS = static_cast<double>(f[11].toLongLong() + f[12].toLongLong()) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& l : status.readAll().split('\n')) {
            if (l.startsWith("VmRSS:")) {
                s.rssKiB = l.mid(6).trimmed().split(' ').value(0).toLong();
            }
        }
    }
    return s;
}

void Watch(int seconds) {
    auto sim = Sim(3, {"--baud", "115200", "--address", "1"});
    QProcess p;
    p.start(QStringLiteral(TVM84H_PROGRAM),
            {"watch", "--interval", "0", "--duration", QString::number(seconds), "-p", "COM3", "-b",
             "115200", "-s", "1", "-f", "csv"});
    p.waitForStarted();
    const qint64 pid = p.processId();
    long rows = -1;  // the header
    long lastRows = 0;
    long okRows = 0;
    QElapsedTimer t;
    t.start();
    Sample last = ProcSample(pid);
    qint64 lastMs = 0;
    const int window = std::max(1, std::min(10, seconds / 3));
    std::printf(
        "watch --interval 0, 115200 8N1, %d s (a row every %d s is the CPU and RSS of that "
        "window):\n",
        seconds, window);
    while (p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(100);
        while (p.canReadLine()) {
            const QByteArray l = p.readLine();
            ++rows;
            okRows += l.trimmed().endsWith(",ok") ? 1 : 0;
        }
        if (t.elapsed() - lastMs >= window * 1000 && p.state() != QProcess::NotRunning) {
            const Sample now = ProcSample(pid);
            const double span = static_cast<double>(t.elapsed() - lastMs) / 1000.0;
            std::printf("  %4lld s: %6.0f rows/s, CPU %5.1f %% of a core, RSS %ld KiB\n",
                        static_cast<long long>(t.elapsed() / 1000),
                        static_cast<double>(rows - lastRows) / span,
                        100.0 * (now.cpuS - last.cpuS) / span, now.rssKiB);
            std::fflush(stdout);
            last = now;
            lastMs = t.elapsed();
            lastRows = rows;
        }
    }
    const double s = static_cast<double>(t.elapsed()) / 1000.0;
    const LineSettings line{115200, Parity::None, 1};
    const LineTiming timing = LineTiming::Of(line);
    const double wireMs = WireMsPerRead(line);
    const double protocolMs = wireMs + 2.0 * static_cast<double>(timing.t35Us) / 1000.0;
    const double readsPerS = 2.0 * static_cast<double>(rows) / s;
    std::printf(
        "watch: %ld rows (%ld ok) in %.1f s = %.0f reads/s (two per row), %.2f ms a read; "
        "the line's limit at 115200 8N1: %.0f reads/s by wire time (%.2f ms a read), %.0f "
        "with the t3.5 gaps of the module and of tvm84h (%.2f ms); a pseudo-terminal has "
        "no wire time, so here a read costs the two gaps and the processing\n",
        rows, okRows, s, readsPerS, 1000.0 / readsPerS, 1000.0 / wireMs, wireMs,
        1000.0 / protocolMs, protocolMs);
}

void Shared(int seconds) {
    const LineSettings line{115200, Parity::None, 1};
    const LineTiming timing = LineTiming::Of(line);
    const double pairMs = WireMsPerRead(line) + 2.0 * static_cast<double>(timing.t35Us) / 1000.0;
    {
        auto sim = Sim(3, {"--baud", "115200", "--stations", "1-10"});
        QProcess p;
        p.start(QStringLiteral(TVM84H_PROGRAM),
                {"watch", "--interval", "0", "--duration", QString::number(seconds), "-p", "COM3",
                 "-b", "115200", "-s", "1-10", "-f", "csv"});
        p.waitForFinished(seconds * 1000 + 30000);
        long rows = -1;  // the header
        long ok = 0;
        for (const QByteArray& l : p.readAllStandardOutput().split('\n')) {
            if (!l.isEmpty()) {
                ++rows;
                ok += l.endsWith(",ok") ? 1 : 0;
            }
        }
        const double rounds = static_cast<double>(rows) / 10.0;
        const double perS = rounds / seconds;
        const double limit10 = 1000.0 / (10 * pairMs);
        const double limit20 = 1000.0 / (20 * pairMs);
        std::printf(
            "shared line, 10 modules at 115200 8N1, watch -s 1-10 -i 0 for %d s: %.0f rounds "
            "(%ld of %ld rows ok) = %.2f rounds/s; wire limit of a round: %.2f rounds/s for 10 "
            "request+reply pairs (%.2f ms a pair with the t3.5 gaps), %.2f for the 20 that watch "
            "sends; ratio %.2f and %.2f\n",
            seconds, rounds, ok, rows, perS, limit10, pairMs, limit20, perS / limit10,
            perS / limit20);
        std::fflush(stdout);
    }
    for (const std::int32_t baud : {9600, 115200}) {
        auto sim = Sim(3, {"--baud", QString::number(baud), "--stations", "1,247"});
        int code = 0;
        const double ms = RunMs(
            QStringLiteral(TVM84H_PROGRAM),
            {"scan", "--ports", "3", "--rates", QString::number(baud), "--parity", "none"}, &code);
        const LineSettings at{baud, Parity::None, 1};
        const LineTiming t = LineTiming::Of(at);
        const double wireMs =
            247.0 * static_cast<double>(t.WireUs(kRequestChars) + t.t35Us) / 1000.0;
        std::printf(
            "station walk 1-247 at %d 8N1 (scan, two modules colliding at station 0): %.1f s, "
            "exit %d; the wire time of 247 requests with their t3.5 gaps: %.1f s; ratio %.1f\n",
            baud, ms / 1000.0, code, wireMs / 1000.0, ms / wireMs);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tvm::Global::InitTables();
    const char* mode = argc > 1 ? argv[1] : "all";
    const int param = argc > 2 ? std::atoi(argv[2]) : 0;
    QTemporaryDir dir;
    g_ports = dir.filePath(QStringLiteral("ports"));
    QDir().mkpath(g_ports);
    qputenv("TVM84H_PORT_DIR", g_ports.toLocal8Bit());
    const bool all = std::strcmp(mode, "all") == 0;
    if (all || std::strcmp(mode, "reads") == 0) {
        Reads(param > 0 && !all ? param : 500);
    }
    if (all || std::strcmp(mode, "scan") == 0) {
        ScanBench(param > 0 && !all ? param : 3);
    }
    if (all || std::strcmp(mode, "watch") == 0) {
        Watch(param > 0 && !all ? param : 60);
    }
    if (all || std::strcmp(mode, "shared") == 0) {
        Shared(param > 0 && !all ? param : 30);
    }
    return 0;
}
