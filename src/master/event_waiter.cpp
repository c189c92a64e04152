#include "event_waiter.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <ctime>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tvm::master {
namespace {

std::atomic<bool> g_stop{false};
#ifdef Q_OS_UNIX
int g_wakeFds[2] = {-1, -1};

extern "C" void OnStopSignal(int /*sig*/) {
    g_stop.store(true);
    if (g_wakeFds[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_wakeFds[1], &byte, 1);
    }
}
#endif

void SleepUs(std::int64_t us) {
    if (us <= 0) {
        return;
    }
    timespec ts{static_cast<time_t>(us / 1'000'000), static_cast<long>((us % 1'000'000) * 1000)};
    while (::nanosleep(&ts, &ts) != 0 && !g_stop.load()) {
    }
}

}  // namespace

EventWaiter::EventWaiter() {
    elapsed_.start();
    wake_.setSingleShot(true);
    wake_.setTimerType(Qt::PreciseTimer);
}

std::int64_t EventWaiter::NowUs() {
    return elapsed_.nsecsElapsed() / 1000;
}

void EventWaiter::WaitForInput(std::int64_t untilUs) {
    const std::int64_t left = untilUs - NowUs();
    if (left <= 0) {
        QCoreApplication::processEvents();
        return;
    }
    if (left < kSleepSpinUs) {
        // A millisecond timer would overshoot: look once, then sleep precisely.
        QCoreApplication::processEvents();
        SleepUs(untilUs - NowUs());
        return;
    }
    // The timer ends the wait; it fires up to a millisecond late, so aim just before.
    wake_.start(static_cast<int>((left - 1000) / 1000));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    wake_.stop();
}

void EventWaiter::SleepUntil(std::int64_t untilUs) {
    QCoreApplication::processEvents();
    SleepUs(untilUs - NowUs());
}

void InstallStopSignals() {
#ifdef Q_OS_UNIX
    // Close-on-exec: `tvm84h serve` hands its process over to the service program, which
    // must not inherit them.
    if (g_wakeFds[0] >= 0 || ::pipe2(g_wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    auto* notifier =
        new QSocketNotifier(g_wakeFds[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, QCoreApplication::instance(), [] {
        char buf[16];
        while (::read(g_wakeFds[0], buf, sizeof buf) > 0) {
        }
    });
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);  // a closed terminal ends the run with the port closed
#endif
}

bool StopRequested() {
    return g_stop.load();
}

}  // namespace tvm::master
