// tvm84h-sim: a simulated TVM84-H module on a pseudo-terminal, a serial device or TCP.
// See --help for the options and the module's behaviour.
#include "clock.h"
#include "module_model.h"
#include "module_server.h"
#include "port_link.h"
#include "safe_file.h"
#include "serial_endpoint.h"
#include "sim_options.h"
#include "state_file.h"
#include "tcp_endpoint.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int sig) {
    const auto byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// The usual termination signals end the event loop, so every destructor runs (the link and
// its lock file go). SIGKILL cannot be caught: the link it leaves behind is replaced at the
// next start (see port_link.h).
constexpr std::array kEndSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

bool InstallSignalHandlers(QObject* context) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int sig : kEndSignals) {
        ::sigaction(sig, &sa, nullptr);
    }
    // A reader of stdout or stderr that went away must not end the simulator.
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

void Err(const QString& text) {
    std::fprintf(stderr, "tvm84h-sim: %s\n", qPrintable(text));
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tvm84h-sim"));
    tvm::files::IgnoreFileSizeSignal();  // a state save past ulimit -f is reported, not fatal
    using namespace tvm::sim;

    const ParseResult parsed = ParseOptions(QCoreApplication::arguments());
    if (!parsed.options) {
        if (parsed.exitCode == 0) {
            std::fputs(qPrintable(parsed.text), stdout);
        } else {
            Err(parsed.text + QStringLiteral("\n(try --help)"));
        }
        return parsed.exitCode;
    }
    const SimOptions& opt = *parsed.options;

    QString error;
    // One module, or one per --stations entry, each with its own settings and sensor.
    const std::size_t count = std::max<std::size_t>(opt.stations.size(), 1);
    std::vector<ModuleSettings> stored(count, kFactorySettings);
    if (!opt.stateFile.isEmpty()) {
        auto loaded = LoadStates(opt.stateFile, count, &error);
        if (!loaded) {
            Err(error);
            return 1;
        }
        stored = std::move(*loaded);
    }
    for (std::size_t k = 0; k < count; ++k) {
        stored[k] = ApplyOverrides(stored[k], opt);
        if (!opt.stations.empty()) {
            stored[k].address = opt.stations[k];
        }
        // Each module its own identifier, from this instance's seed and its station.
        if (!opt.randomId && stored[k].randomId == kFactorySettings.randomId) {
            stored[k].randomId = RandomIdFor(opt.sensor.seed, stored[k].address);
        }
        if (!ValidSettings(stored[k], &error)) {
            Err(error);
            return 1;
        }
    }
    if (!InstallSignalHandlers(&app)) {
        Err(QStringLiteral("cannot install the signal handlers"));
        return 1;
    }

    tvm::Clock& clock = tvm::RealClock::Instance();
    std::vector<std::unique_ptr<ModuleModel>> modules;
    std::vector<ModuleModel*> line;
    for (std::size_t k = 0; k < count; ++k) {
        SensorConfig sensor = opt.sensor;
        sensor.temperature = static_cast<std::int16_t>(
            std::min<int>(sensor.temperature + static_cast<int>(k), kMaxTemperature));
        sensor.seed = opt.sensor.seed + static_cast<std::uint32_t>(k);
        modules.push_back(std::make_unique<ModuleModel>(clock, stored[k], sensor));
        line.push_back(modules.back().get());
    }
    ModuleModel& model = *modules.front();

    std::unique_ptr<FdEndpoint> endpoint;
    std::unique_ptr<TcpEndpoint> tcp;
    QString devicePath;
    if (!opt.tcp.isEmpty()) {
        const Faults& f = opt.server.faults;
        tcp = TcpEndpoint::Listen(*ParseListenAddress(opt.tcp, &error), opt.mbap,
                                  f.replyDelayMs + f.splitParts * f.splitGapMs, &error);
        if (!tcp) {
            Err(error);
            return 1;
        }
        devicePath = tcp->Url();
    } else if (opt.device.isEmpty()) {
        auto pty = PtyEndpoint::Create(model.ActiveLine(), &error);
        if (pty) {
            devicePath = pty->SlavePath();
        }
        endpoint = std::move(pty);
    } else {
        endpoint = DeviceEndpoint::Open(opt.device, model.ActiveLine(), &error);
        devicePath = opt.device;
    }
    if (!endpoint && !tcp) {
        Err(error);
        return 1;
    }

    ModuleServer server(line, tcp ? static_cast<Transport&>(*tcp) : *endpoint, clock, opt.server);
    if (tcp) {
        QObject::connect(tcp.get(), &TcpEndpoint::BytesReceived, &server, &ModuleServer::OnBytes);
        QObject::connect(tcp.get(), &TcpEndpoint::FrameReceived, &server, &ModuleServer::OnFrame);
        if (opt.verbose) {
            QObject::connect(tcp.get(), &TcpEndpoint::Trace, &app,
                             [](const QString& l) { Err(l); });
        }
    } else {
        QObject::connect(endpoint.get(), &FdEndpoint::BytesReceived, &server,
                         &ModuleServer::OnBytes);
        QObject::connect(endpoint.get(), &FdEndpoint::Lost, &app, [](const QString& why) {
            Err(QStringLiteral("the device went away (%1)").arg(why));
            QCoreApplication::exit(1);
        });
    }
    if (opt.verbose) {
        QObject::connect(&server, &ModuleServer::Trace, &app,
                         [](const QString& trace) { Err(trace); });
    }
    if (!opt.stateFile.isEmpty()) {
        auto save = [&line, &opt] {
            std::vector<ModuleSettings> all;
            for (const ModuleModel* m : line) {
                all.push_back(m->Settings());
            }
            QString why;
            if (!SaveStates(opt.stateFile, all, &why)) {
                Err(why);
            }
        };
        for (ModuleModel* m : line) {
            QObject::connect(m, &ModuleModel::SettingsChanged, &app, save);
        }
        save();
    }

    std::unique_ptr<PortLink> link;
    if (!opt.portDir.isEmpty()) {
        link = PortLink::Publish(opt.portDir, opt.com, devicePath, &error);
        if (!link) {
            Err(error);
            return 1;
        }
        std::printf("link: %s\n", qPrintable(link->Path()));
    }
    std::vector<std::uint16_t> stations;
    for (const ModuleModel* m : line) {
        stations.push_back(m->Settings().address);
    }
    std::printf("ready: %s (station%s %s, %s)\n", qPrintable(devicePath),
                stations.size() > 1 ? "s" : "", qPrintable(StationsText(stations)),
                qPrintable(LineText(model.ActiveLine())));
    std::fflush(stdout);

    return QCoreApplication::exec();
}
