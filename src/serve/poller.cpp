#include "poller.h"

#include "log.h"
#include "registers.h"
#include "session.h"
#include "values.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>

#include <algorithm>
#include <map>

namespace tvm::serve {
namespace {

using cli::Outcome;

// The least time between two tries to open a port that is not there.
constexpr std::int64_t kClosedRetryUs = 1'000'000;
using cli::Status;

void Count(const Outcome& o, LineCounters& c) {
    c.requests += static_cast<std::uint64_t>(std::max(o.attempts, 0));
    switch (o.status) {
        case Status::Ok:
            ++c.replies;
            break;
        case Status::Exception:
            ++c.replies;
            ++c.exceptions;
            break;
        case Status::NoReply:
        case Status::OtherStation:
            ++c.timeouts;
            break;
        case Status::BadCrc:
        case Status::Unexpected:
            ++c.crcErrors;
            break;
        case Status::PortLost:
        case Status::PortError:
            break;
    }
}

// A measured register's value: tenths as a number, a sensor error as none.
std::optional<double> Measured(std::uint16_t reg, std::uint16_t raw) {
    const device::Value v = device::Decode(*device::FindRegister(reg), raw);
    if (v.kind != device::ValueKind::Number) {
        return std::nullopt;
    }
    return device::ReadNumberWithin(v.text, -1e6, 1e6);
}

}  // namespace

LinePoller::LinePoller(LineConfig config, Sink sink, std::int64_t quietUs)
    : config_(std::move(config)), sink_(std::move(sink)), quietUs_(quietUs) {}

LinePoller::~LinePoller() {
    Stop();
    wait();
}

void LinePoller::Stop() {
    stop_.store(true);
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(this)) {
        d->wakeUp();
    }
}

void LinePoller::run() {
    cli::CommonOptions options;
    options.port = config_.port;
    options.baud = config_.line.baud;
    options.parity = std::string(device::ParityName(config_.line.parity));
    options.stopBits = config_.line.stopBits;
    options.timeoutMs = config_.timeoutMs;
    options.retries = config_.retries;
    cli::Session session(options);
    // Stop() ends a read under way at once (its thread's dispatcher is woken); the request
    // given up guards the line as any other (transaction.h).
    session.SetGiveUp([this] { return stop_.load(); });
    const std::string label = "line " + config_.name + " (" + config_.port + ")";

    LineCounters counters;
    std::map<int, std::string> lastStatus;   // station -> status of its last reading
    std::map<int, std::uint16_t> randomIds;  // station -> random-id, once read
    bool everOpened = false;
    bool portReported = false;
    const auto intervalUs = static_cast<std::int64_t>(config_.intervalS * 1e6);
    // A line restarted while its former poller had a read under way: that read's late reply
    // may still come; the port stays untouched until it would have been guarded off.
    const std::int64_t quietUntil = session.Waiter().NowUs() + quietUs_;
    while (!stop_.load() && session.Waiter().NowUs() < quietUntil) {
        session.Waiter().WaitForInput(quietUntil);
    }
    std::int64_t next = session.Waiter().NowUs();

    while (!stop_.load()) {
        if (!session.IsOpen()) {
            const bool open = everOpened ? session.Reopen() : session.Open(true) == cli::Exit::Ok;
            if (open) {
                Log(serve::Priority::Notice, label + ": open at " + device::Describe(config_.line));
                everOpened = true;
                portReported = false;
            } else if (!portReported) {
                const std::string why = session.LastProblem();
                Log(serve::Priority::Error, label + ": cannot be opened" +
                                                (why.empty() ? std::string() : " (" + why + ")") +
                                                "; tried again every round");
                portReported = true;
            }
        }
        for (const ModuleConfig& module : config_.modules) {
            if (stop_.load()) {
                break;
            }
            const auto station = static_cast<std::uint8_t>(module.station);
            Reading r;
            r.line = config_.name;
            r.module = module.name;
            r.station = module.station;
            if (!session.IsOpen()) {
                r.status = "port-lost";
            } else {
                const Outcome t = session.Read(station, device::kRegTemperature);
                Outcome h;
                if (t.status == Status::Ok && !stop_.load()) {
                    h = session.Read(station, device::kRegHumidity);
                }
                if (stop_.load()) {
                    gaveUp_.store(true);
                    break;  // a read given up is no reading
                }
                Count(t, counters);
                if (t.status == Status::Ok) {
                    Count(h, counters);
                }
                if (t.status == Status::Ok && h.status == Status::Ok) {
                    r.temperature = Measured(device::kRegTemperature, t.reply.values.at(0));
                    r.humidity = Measured(device::kRegHumidity, h.reply.values.at(0));
                    r.status = r.temperature && r.humidity ? "ok" : "sensor-error";
                    if (!r.temperature || !r.humidity) {
                        r.temperature.reset();
                        r.humidity.reset();
                    }
                    if (!randomIds.contains(module.station)) {
                        const Outcome id = session.Read(station, device::kRegRandomId);
                        Count(id, counters);
                        if (id.status == Status::Ok) {
                            randomIds[module.station] = id.reply.values.at(0);
                        }
                    }
                } else {
                    r.status = cli::ReadingStatus(t.status != Status::Ok ? t : h);
                }
                if (t.status == Status::PortLost || h.status == Status::PortLost) {
                    Log(serve::Priority::Error, label + ": lost; reopened when it is back");
                    portReported = true;
                }
            }
            if (const auto it = randomIds.find(module.station); it != randomIds.end()) {
                r.randomId = it->second;
            }
            const QDateTime now = QDateTime::currentDateTimeUtc();
            r.unixMs = now.toMSecsSinceEpoch();
            r.time = now.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")).toStdString();

            // A lost port is the line's to report; a module's own silence is reported when it
            // begins and when it ends.
            if (r.status != "port-lost") {
                std::string& last = lastStatus[module.station];
                const std::string who = label + ": module " + module.name + " (station " +
                                        std::to_string(module.station) + ")";
                if (r.status != "ok" && (last.empty() || last == "ok")) {
                    Log(serve::Priority::Warning,
                        who + ": " + r.status + "; asked again every round");
                } else if (r.status == "ok" && !last.empty() && last != "ok") {
                    Log(serve::Priority::Notice, who + ": answers again");
                }
                last = r.status;
            }
            sink_(r, counters);
        }
        next += intervalUs;
        const std::int64_t now = session.Waiter().NowUs();
        if (next < now) {
            next = now;  // a late round does not make the next ones come in a burst
        }
        if (!session.IsOpen()) {
            next = std::max(next, now + kClosedRetryUs);  // no spinning on a missing port
        }
        while (!stop_.load() && session.Waiter().NowUs() < next) {
            session.Waiter().WaitForInput(next);
        }
    }
    session.Close();
}

}  // namespace tvm::serve
