// Idle cost of the whole window on a real display, against the floor any Qt Widgets program
// pays for the same job:
//
//   bench_window_idle console [seconds=20]
//       The console's main window over the Qt serial layer: COM1 is a pseudo-terminal, the
//       port is opened at 9600 bit/s by a mouse click on Open, as the operator does; the
//       focus then moves on from the disabled button to the ADDR box, whose caret blinks.
//       Nothing arrives; the window stays active.
//   bench_window_idle floor [seconds=20]
//       A minimal QWidget with a focused QLineEdit (a blinking caret too) and a QSerialPort
//       open on a pseudo-terminal at 9600 bit/s, read by a 50 ms QTimer; nothing arrives.
//
// Each waits until its window is active, lets 2 s pass (start-up, first paints; 8 s under
// valgrind), then measures the CPU time of its main thread (CLOCK_THREAD_CPUTIME_ID) and of
// the whole process over the given span. Printed as a share of one core, with a final line
//   RESULT <mode> focused=<0|1> seconds=<wall> thread_cpu=<s> process_cpu=<s> ticks=<n>
// for run_window_bench.sh, which runs both under one Xvfb and prints their ratio. Under
// valgrind --tool=callgrind --instr-atstart=no, instructions are counted over the span only
// and dumped at its end (a repeatable measure, free of the machine's load). Needs a display
// (DISPLAY, QT_QPA_PLATFORM=xcb); under offscreen nothing blinks or paints.
#include "frm_main.h"
#include "pty_pair.h"
#include "pty_window_rig.h"
#include "ui_frm_main.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/resource.h>
#include <valgrind/callgrind.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

int SettleMs() {
    return RUNNING_ON_VALGRIND ? 8000 : 2000;
}

double ThreadCpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double ProcessCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The floor: what a plain Qt Widgets program costs with a focused text field and a serial
// port read every 50 ms.
class FloorWindow : public QWidget {
public:
    explicit FloorWindow(const QString& device) {
        auto* layout = new QVBoxLayout(this);
        edit_ = new QLineEdit(this);
        layout->addWidget(edit_);
        resize(400, 80);
        serial_.setPortName(device);
        if (serial_.open(QIODevice::ReadWrite)) {
            serial_.setBaudRate(9600);
        }
        connect(&poll_, &QTimer::timeout, this, [this] {
            serial_.read(buffer_.data(), static_cast<qint64>(buffer_.size()));
            ++ticks;
        });
        poll_.start(50);
    }
    bool PortOpen() const { return serial_.isOpen(); }
    QWidget* FocusTarget() const { return edit_; }
    long ticks = 0;

private:
    QLineEdit* edit_ = nullptr;
    QSerialPort serial_;
    QTimer poll_;
    std::array<char, 1024> buffer_{};
};

int Run(QApplication& app, const std::string& mode, double seconds) {
    tvm::test::PtyPair pty;
    QTemporaryDir ports;
    if (!pty.ok() || pty.Publish(ports.path().toStdString(), 1).empty()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }

    std::unique_ptr<tvm::test::PtyWindowRig> rig;
    std::unique_ptr<FloorWindow> floor;
    QWidget* window = nullptr;
    QWidget* focusTarget = nullptr;
    long consoleTicks = 0;
    if (mode == "console") {
        rig = std::make_unique<tvm::test::PtyWindowRig>(ports.path());
        rig->Store(QStringLiteral("Baudrate"), QStringLiteral("5"));  // 9600
        tvm::frmMain& main = rig->Load();
        main.show();
        main.activateWindow();
        if (!QTest::qWaitForWindowActive(&main)) {
            std::fprintf(stderr, "the window did not become active\n");
            return 1;
        }
        // As the operator does: a mouse click, which takes the focus; Open then disables
        // itself and the focus moves on along the window's focus chain.
        QTest::mouseClick(main.ui().cmdOpenPort, Qt::LeftButton);
        if (!main.Comm()->PortOpen()) {
            std::fprintf(stderr, "the window did not open COM1\n");
            return 1;
        }
        QObject::connect(main.PollTimer(), &tvm::GuiTimer::Tick, &app,
                         [&consoleTicks] { ++consoleTicks; });
        window = &main;
        focusTarget = QApplication::focusWidget();
    } else {
        floor = std::make_unique<FloorWindow>(QString::fromStdString(pty.SlavePath()));
        if (!floor->PortOpen()) {
            std::fprintf(stderr, "the floor window did not open its port\n");
            return 1;
        }
        floor->show();
        window = floor.get();
        focusTarget = floor->FocusTarget();
    }
    window->activateWindow();
    if (focusTarget == nullptr) {
        std::fprintf(stderr, "nothing has the focus\n");
        return 1;
    }
    focusTarget->setFocus(Qt::OtherFocusReason);
    QElapsedTimer wait;
    wait.start();
    while (!window->isActiveWindow() && wait.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    double thread0 = 0;
    double process0 = 0;
    long ticks0 = 0;
    const auto ticks = [&] { return floor ? floor->ticks : consoleTicks; };
    QElapsedTimer wall;
    bool focused = false;
    QTimer::singleShot(SettleMs(), Qt::PreciseTimer, &app, [&] {
        CALLGRIND_ZERO_STATS;
        CALLGRIND_START_INSTRUMENTATION;
        thread0 = ThreadCpu();
        process0 = ProcessCpu();
        ticks0 = ticks();
        wall.start();
        QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &app, [&] {
            CALLGRIND_STOP_INSTRUMENTATION;
            CALLGRIND_DUMP_STATS_AT("idle span");
            focused = window->isActiveWindow() && QApplication::focusWidget() == focusTarget;
            QCoreApplication::quit();
        });
    });
    QCoreApplication::exec();
    const double threadCpu = ThreadCpu() - thread0;
    const double processCpu = ProcessCpu() - process0;
    const double secs = static_cast<double>(wall.elapsed()) / 1000.0;
    const long n = ticks() - ticks0;
    std::printf(
        "%s: %.1f s, window %s (%s), %ld poll ticks\n"
        "  main thread %.4f s = %.3f %% of one core (%.1f us per tick); whole process %.3f %%\n",
        mode.c_str(), secs, focused ? "active" : "NOT FOCUSED",
        qPrintable(focusTarget->objectName().isEmpty()
                       ? QString::fromLatin1(focusTarget->metaObject()->className())
                       : focusTarget->objectName()),
        n, threadCpu, 100.0 * threadCpu / secs,
        n > 0 ? 1e6 * threadCpu / static_cast<double>(n) : 0.0, 100.0 * processCpu / secs);
    std::printf("RESULT %s focused=%d seconds=%.3f thread_cpu=%.6f process_cpu=%.6f ticks=%ld\n",
                mode.c_str(), focused ? 1 : 0, secs, threadCpu, processCpu, n);
    std::fflush(stdout);
    return focused ? 0 : 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "console" && mode != "floor") {
        std::fprintf(stderr, "usage: %s console|floor [seconds]\n", argv[0]);
        return 1;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    QApplication app(argc, argv);
    return Run(app, mode, seconds);
}
