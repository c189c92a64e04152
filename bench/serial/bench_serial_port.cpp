// Real-time load figures of one open serial port, over a pseudo-terminal (no hardware):
//
//   bench_serial_port idle [seconds=30]
//       The port is open and the connection polls it every 50 ms; nothing arrives. Prints
//       the CPU this process used as a share of one core (target: below 0.3 %).
//   bench_serial_port flood [seconds=10] [--no-getdata]
//       A peer process writes as fast as the pty accepts for the given time. The listener
//       takes the bytes with GetData on every OnComm (as the window does), or never with
//       --no-getdata. Prints bytes sent, kept and dropped, whether every byte is accounted
//       for (kept + dropped == sent) and whether the kept bytes are intact, and the CPU share.
//
//   bench_serial_port unplug [cycles=50] [idle-seconds=5]
//       The console's connection (cComm over QtPComm, 50 ms poll) holds a pty published as
//       COM1. Each cycle unplugs the device (the peer closes the pty and its link goes: a
//       hang-up, as when a USB adapter is pulled), waits for OnLost, replugs a new pty at the
//       same link, opens COM1 again and makes one round trip. Prints, before and after the
//       cycles: the process's open file descriptors, its CPU time so far, its resident size,
//       and the CPU share of an idle open port over idle-seconds; and the CPU per cycle.
//       Both measuring points hold the same things open (one peer, one open port).
//
// The flood's peer writes 32-bit little-endian counters 0, 1, 2, ... so any run of kept
// bytes can be checked for gaps and order.
#include "ccomm.h"
#include "clock.h"
#include "pty_pair.h"
#include "qt_pcomm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

double CpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long MaxRssKiB() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

std::uint8_t StreamByte(std::uint64_t offset) {
    const std::uint64_t word = offset / 4;
    return static_cast<std::uint8_t>(word >> (8 * (offset % 4)));
}

// True when chunk is a contiguous run of the counter stream (at some offset).
bool IsContiguousRun(const tvm::ByteBuffer& chunk) {
    if (chunk.size() < 8) {
        return true;  // too short to tell
    }
    for (std::size_t align = 0; align < 4; ++align) {
        if (align + 4 > chunk.size()) {
            break;
        }
        std::uint32_t first = 0;
        std::memcpy(&first, chunk.data() + align, 4);
        const std::uint64_t start = static_cast<std::uint64_t>(first) * 4 - align;
        bool ok = true;
        for (std::size_t i = 0; i < chunk.size() && ok; ++i) {
            ok = chunk[i] == StreamByte(start + i);
        }
        if (ok) {
            return true;
        }
    }
    return false;
}

// The peer: waits for the go byte, writes the counter stream to fd for seconds, reports the
// byte count on report, exits.
[[noreturn]] void RunPeer(int fd, int go, int report, double seconds) {
    char c = 0;
    while (::read(go, &c, 1) < 0 && errno == EINTR) {
    }
    static std::uint8_t block[4096];  // no allocation in the forked child
    std::uint64_t sent = 0;
    QElapsedTimer t;
    t.start();
    while (static_cast<double>(t.elapsed()) < seconds * 1000.0) {
        for (std::size_t i = 0; i < sizeof(block); ++i) {
            block[i] = StreamByte(sent + i);
        }
        const ssize_t n = ::write(fd, block, sizeof(block));
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            break;
        } else {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
        }
    }
    if (::write(report, &sent, sizeof(sent)) != static_cast<ssize_t>(sizeof(sent))) {
        _exit(1);
    }
    _exit(0);
}

struct Port {
    explicit Port(const QString& dir)
        : lib(std::make_unique<tvm::PortMap>(dir, false, tvm::PortMap::Scanner{})) {
        comm.InitObject(&timer);
    }
    tvm::QtPComm lib;
    tvm::GuiTimer timer{tvm::RealClock::Instance()};
    tvm::cComm comm{lib, tvm::RealClock::Instance()};
};

int Idle(QCoreApplication& app, double seconds) {
    QTemporaryDir dir;
    tvm::test::PtyPair pty;
    if (!pty.ok() || pty.Publish(dir.path().toStdString(), 1).empty()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    Port port(dir.path());
    if (port.comm.OpenComm(1, 9600, 0, 0) != 0) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    long ticks = 0;
    QObject::connect(&port.timer, &tvm::GuiTimer::Tick, &app, [&ticks] { ++ticks; });
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(static_cast<int>(seconds * 1000), &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    const double cpu = CpuSeconds() - cpu0;
    const double secs = static_cast<double>(wall.elapsed()) / 1000.0;
    std::printf(
        "idle: one pty port open, 50 ms poll, %.1f s wall, %ld poll ticks\n"
        "  CPU %.4f s = %.4f %% of one core (target < 0.3 %%); %.1f us per tick\n",
        secs, ticks, cpu, 100.0 * cpu / secs,
        ticks > 0 ? 1e6 * cpu / static_cast<double>(ticks) : 0.0);
    port.comm.CloseComm();
    return 0;
}

int Flood(QCoreApplication& app, double seconds, bool getData) {
    QTemporaryDir dir;
    tvm::test::PtyPair pty;
    if (!pty.ok() || pty.Publish(dir.path().toStdString(), 1).empty()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    int go[2];
    int report[2];
    if (::pipe(go) != 0 || ::pipe(report) != 0) {
        return 1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        RunPeer(pty.MasterFd(), go[0], report[1], seconds);
    }
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);

    Port port(dir.path());
    if (port.comm.OpenComm(1, 115200, 0, 0) != 0) {
        std::fprintf(stderr, "open failed\n");
        ::kill(child, SIGKILL);
        return 1;
    }
    std::vector<tvm::ByteBuffer> taken;
    long onComm = 0;
    bool peerDone = false;
    std::uint64_t sent = 0;
    QElapsedTimer wall;
    qint64 floodEndMs = -1;
    qint64 drainedMs = -1;
    QObject::connect(&port.comm, &tvm::cComm::OnComm, &app, [&] {
        ++onComm;
        if (getData) {
            taken.push_back(port.comm.GetData());
        }
        if (peerDone) {
            drainedMs = wall.elapsed();
            QCoreApplication::quit();
        }
    });
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (!peerDone &&
            ::read(report[0], &sent, sizeof(sent)) == static_cast<ssize_t>(sizeof(sent))) {
            peerDone = true;
            floodEndMs = wall.elapsed();
        }
        if (wall.elapsed() > static_cast<qint64>(seconds * 1000) + 60000) {
            QCoreApplication::quit();  // never drained: reported below
        }
    });
    watch.start(20);

    const double cpu0 = CpuSeconds();
    wall.start();
    char c = 1;
    if (::write(go[1], &c, 1) != 1) {
        return 1;
    }
    QCoreApplication::exec();
    const double cpu = CpuSeconds() - cpu0;
    const double secs = static_cast<double>(wall.elapsed()) / 1000.0;
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!getData) {
        taken.push_back(port.comm.GetData());
    }
    std::uint64_t kept = 0;
    bool intact = true;
    for (const tvm::ByteBuffer& chunk : taken) {
        kept += chunk.size();
        intact = intact && IsContiguousRun(chunk);
    }
    const std::uint64_t dropped = port.comm.DroppedBytes();
    std::printf(
        "flood (%s): peer wrote for %.1f s; drained %.2f s after the peer stopped\n"
        "  sent %llu B, kept %llu B (%.2f %% of sent), dropped %llu B; kept+dropped == sent: "
        "%s; kept bytes intact and in order: %s; OnComm %ld\n"
        "  CPU %.3f s over %.1f s wall = %.2f %% of one core; max RSS %ld KiB\n",
        getData ? "GetData on each OnComm" : "no GetData", static_cast<double>(floodEndMs) / 1000.0,
        drainedMs >= 0 ? static_cast<double>(drainedMs - floodEndMs) / 1000.0 : -1.0,
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(kept),
        sent > 0 ? 100.0 * static_cast<double>(kept) / static_cast<double>(sent) : 0.0,
        static_cast<unsigned long long>(dropped), kept + dropped == sent ? "yes" : "NO",
        intact ? "yes" : "NO", onComm, cpu, secs, 100.0 * cpu / secs, MaxRssKiB());
    port.comm.CloseComm();
    return kept + dropped == sent && intact && drainedMs >= 0 ? 0 : 2;
}

// Open file descriptors of this process.
int CountFds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(d);
        --n;  // the directory's own handle
    }
    return n;
}

// Resident size in KiB now.
long RssKiB() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

// Runs the event loop until done() or ms have passed; true when done() came. Sleeps between
// events (processEvents with a time limit would not wait for them: it would spin).
bool RunUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    QTimer wake;  // bounds each wait
    wake.start(10);
    while (!done()) {
        if (t.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// CPU share of one core over seconds of plain event loop (the port polled, nothing on it).
double IdleShare(double seconds) {
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(),
                       &QCoreApplication::quit);
    QCoreApplication::exec();
    return 100.0 * (CpuSeconds() - cpu0) / (static_cast<double>(wall.elapsed()) / 1000.0);
}

struct Snapshot {
    int fds = 0;
    double cpu = 0;
    long rssKiB = 0;
    double idlePercent = 0;
};

int Unplug(int cycles, double idleSeconds) {
    QTemporaryDir dir;
    const std::string ports = dir.path().toStdString();
    Port port(dir.path());
    long lost = 0;
    long bursts = 0;
    QObject::connect(&port.comm, &tvm::cComm::OnLost, &port.comm, [&lost] { ++lost; });
    QObject::connect(&port.comm, &tvm::cComm::OnComm, &port.comm, [&bursts] { ++bursts; });
    auto peer = std::make_unique<tvm::test::PtyPair>();
    // Plug in, open, one round trip: request out, reply in (OnComm, GetData).
    const auto plugIn = [&]() -> bool {
        if (!peer->ok() || peer->Publish(ports, 1).empty() ||
            port.comm.OpenComm(1, 9600, 0, 0) != 0) {
            return false;
        }
        const tvm::ByteBuffer request = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
        const tvm::ByteBuffer reply = {0x01, 0x03, 0x02, 0x00, 0xEB, 0xF8, 0x0B};
        const long before = bursts;
        return port.comm.SendData(request) && peer->Read(request.size(), 1000) == request &&
               peer->Write(reply) && RunUntil([&] { return bursts > before; }, 2000) &&
               port.comm.GetData() == reply;
    };
    const auto snapshot = [&] {
        Snapshot s;
        s.idlePercent = IdleShare(idleSeconds);
        s.fds = CountFds();
        s.cpu = CpuSeconds();
        s.rssKiB = RssKiB();
        return s;
    };
    if (!plugIn()) {
        std::fprintf(stderr, "the first plug-in failed\n");
        return 1;
    }
    const Snapshot before = snapshot();
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < cycles; ++i) {
        const long lostBefore = lost;
        peer->CloseMaster();  // unplugged: hang-up, link gone
        if (!RunUntil([&] { return lost > lostBefore; }, 3000)) {
            std::fprintf(stderr, "cycle %d: the loss was not reported\n", i + 1);
            return 2;
        }
        peer = std::make_unique<tvm::test::PtyPair>();  // plugged in again at the same link
        if (!plugIn()) {
            std::fprintf(stderr, "cycle %d: reopening or the round trip failed\n", i + 1);
            return 2;
        }
    }
    const double cyclesCpu = CpuSeconds() - before.cpu;
    const double cyclesWall = static_cast<double>(wall.elapsed()) / 1000.0;
    const Snapshot after = snapshot();
    std::printf(
        "unplug: %d unplug/replug cycles of a pty peer at COM1, each: hang-up, OnLost, new pty "
        "at the same link, OpenComm, one round trip\n"
        "                      before    after\n"
        "  open fds            %6d   %6d\n"
        "  CPU time so far     %6.3f s %6.3f s\n"
        "  resident size       %6ld   %6ld KiB\n"
        "  idle CPU (%.0f s)      %6.3f %% %6.3f %% of one core\n"
        "  cycles: %.3f s CPU over %.2f s wall = %.2f ms CPU per cycle; OnLost %ld\n",
        cycles, before.fds, after.fds, before.cpu, after.cpu, before.rssKiB, after.rssKiB,
        idleSeconds, before.idlePercent, after.idlePercent, cyclesCpu, cyclesWall,
        1000.0 * cyclesCpu / cycles, lost);
    port.comm.CloseComm();
    return after.fds == before.fds && lost == cycles ? 0 : 3;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool flood = mode == "flood";
    if (mode == "unplug") {
        QCoreApplication app(argc, argv);
        const int cycles = argc > 2 ? std::atoi(argv[2]) : 50;
        const double idle = argc > 3 ? std::atof(argv[3]) : 5.0;
        return Unplug(cycles > 0 ? cycles : 50, idle > 0 ? idle : 5.0);
    }
    if (!flood && mode != "idle") {
        std::fprintf(stderr,
                     "usage: %s idle [seconds] | flood [seconds] [--no-getdata] | unplug "
                     "[cycles] [idle-seconds]\n",
                     argv[0]);
        return 1;
    }
    double seconds = flood ? 10.0 : 30.0;
    bool getData = true;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-getdata") {
            getData = false;
        } else {
            seconds = std::atof(arg.c_str());
        }
    }
    QCoreApplication app(argc, argv);
    return flood ? Flood(app, seconds, getData) : Idle(app, seconds);
}
