// One whole automatic search with no module present, started from the window's Command1:
//   none   - no port exists (an empty port directory);
//   silent - COM1..COM16 are pseudo-terminals that open but never answer.
// Each walk runs once in virtual time (recording fake library) and once in real time (the
// real serial layer over ptys, real timers), and is set against the figure its timings
// give: first tick at 300 ms, 10 ms after every probe, a port that does not open ends at
// once, a silent port costs the eleven probe waits 1200 + 600 + 300 + 150 + 6 x 100 ms
// (56000 is refused by the connection and costs no wait) plus eleven 10 ms gaps.
//
// Usage: bench_search_walk [none|silent|both]   (default both; silent takes about 48 s)
#include "clock.h"
#include "console_services.h"
#include "fake_pcomm.h"
#include "frm_main.h"
#include "message_boxes.h"
#include "pty_pair.h"
#include "qt_pcomm.h"
#include "ui_frm_main.h"
#include "virtual_clock.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kPorts = 16;
constexpr int kFirstTickMs = 300;
constexpr int kGapMs = 10;
constexpr int kSilentPortWaitsMs = 1200 + 600 + 300 + 150 + 6 * 100;
constexpr int kRatesPerPort = 11;

// What the timings give for a walk in which openPorts ports open and stay silent.
int ExpectedMs(int openPorts) {
    return kFirstTickMs + openPorts * (kSilentPortWaitsMs + kRatesPerPort * kGapMs) +
           (kPorts - openPorts) * kGapMs;
}

class NoBoxes final : public tvm::MessageBoxes {
public:
    void Show(QWidget*, const QString&, const QString&, tvm::MsgIcon) override {}
};

tvm::ConsoleServices Services(tvm::PComm& lib, tvm::Clock& clock, const QString& settingsFile) {
    static NoBoxes boxes;
    tvm::ConsoleServices s;
    s.lib = &lib;
    s.clock = &clock;
    s.messages = &boxes;
    s.openSettings = [settingsFile] {
        return std::make_unique<QSettings>(settingsFile, QSettings::IniFormat);
    };
    s.appTitle = QStringLiteral("tvm84h-console");
    return s;
}

// Virtual milliseconds from the click to the end of the walk.
long VirtualWalk(int openPorts, const QString& settingsFile) {
    tvm::test::FakePComm lib;
    for (int n = 1; n <= openPorts; ++n) {
        lib.port(n).openable = true;
    }
    tvm::VirtualClock clock;
    tvm::frmMain window(Services(lib, clock, settingsFile));
    const std::uint32_t start = clock.GetTickCount();
    window.ui().Command1->click();
    while (!window.ui().Command1->isEnabled()) {
        if (clock.FireNext(1000000) == nullptr) {
            return -1;
        }
    }
    return static_cast<long>(clock.GetTickCount() - start);
}

// Real milliseconds from the click to the end of the walk, over ptys in a port directory.
long RealWalk(int openPorts, const QString& settingsFile) {
    QTemporaryDir dir;
    std::vector<std::unique_ptr<tvm::test::PtyPair>> ptys;
    for (int n = 1; n <= openPorts; ++n) {
        ptys.push_back(std::make_unique<tvm::test::PtyPair>());
        if (!ptys.back()->ok() || ptys.back()->Publish(dir.path().toStdString(), n).empty()) {
            return -1;
        }
    }
    tvm::QtPComm lib(std::make_unique<tvm::PortMap>(dir.path(), false, tvm::PortMap::Scanner{}));
    tvm::frmMain window(Services(lib, tvm::RealClock::Instance(), settingsFile));
    QEventLoop loop;
    QElapsedTimer elapsed;
    long ms = -1;
    elapsed.start();
    window.ui().Command1->click();
    // Connected after the click, so it runs after the window's and the detector's handlers
    // of the same tick.
    QObject::connect(window.Timer1Timer(), &tvm::GuiTimer::Tick, &loop, [&] {
        if (window.ui().Command1->isEnabled()) {
            ms = static_cast<long>(elapsed.elapsed());
            loop.quit();
        }
    });
    loop.exec();
    return ms;
}

void Report(const char* name, int openPorts, const QString& settingsFile) {
    const int expected = ExpectedMs(openPorts);
    const long virt = VirtualWalk(openPorts, settingsFile);
    const long real = RealWalk(openPorts, settingsFile);
    std::printf("%-7s %10d %14d ms %10ld ms %10ld ms %10.4f %10.4f\n", name, openPorts, expected,
                virt, real, static_cast<double>(virt) / expected,
                static_cast<double>(real) / expected);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const char* mode = argc > 1 ? argv[1] : "both";
    QTemporaryDir config;
    const QString settingsFile = config.filePath(QStringLiteral("settings.ini"));

    std::printf("%-7s %10s %17s %13s %13s %10s %10s\n", "walk", "ports open", "timings give",
                "virtual", "real", "virt/tim", "real/tim");
    if (std::strcmp(mode, "silent") != 0) {
        Report("none", 0, settingsFile);
    }
    if (std::strcmp(mode, "none") != 0) {
        Report("silent", kPorts, settingsFile);
    }
    return 0;
}
