#include "poller.h"

#include "log.h"
#include "read_module.h"
#include "registers.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>

#include <algorithm>
#include <map>
#include <vector>

namespace tvm::serve {
namespace {

using master::Outcome;
using master::Status;

// The least time between two tries to open a port that is not there.
constexpr std::int64_t kClosedRetryUs = 1'000'000;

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
    master::SessionOptions options;
    options.port = config_.port;
    options.line = config_.line;
    options.timeoutUs = config_.timeoutMs > 0 ? std::int64_t{config_.timeoutMs} * 1000
                                              : master::kTimeoutFromLine;
    options.retries = config_.retries;
    // Stop() ends a read under way at once (its thread's dispatcher is woken), and the port
    // closes without waiting out the guard of the request given up: a stop or a reload is not
    // held up by a silent module. A line restarted on the same port waits that guard out
    // before it opens the port again (quietUs, see GaveUpRead).
    options.stop = [this] { return stop_.load(); };
    master::Session session(options);
    const std::string label = "line " + config_.name + " (" + config_.port + ")";

    LineCounters counters;
    // One reading a module, filled anew each round: nothing of a round is allocated afresh.
    std::vector<Reading> readings(config_.modules.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
        readings[i].line = config_.name;
        readings[i].module = config_.modules[i].name;
    }
    std::map<int, device::ReadingStatus> lastStatus;  // station -> status of its last reading
    std::map<int, std::uint16_t> randomIds;  // station -> random-id, once read
    bool everOpened = false;
    bool portReported = false;
    const auto intervalUs = static_cast<std::int64_t>(config_.intervalS * 1e6);
    const std::int64_t quietUntil = session.Waiter().NowUs() + quietUs_;
    while (!stop_.load() && session.Waiter().NowUs() < quietUntil) {
        session.Waiter().WaitForInput(quietUntil);
    }
    std::int64_t next = session.Waiter().NowUs();

    while (!stop_.load()) {
        if (!session.IsOpen()) {
            const bool open = everOpened ? session.Reopen() : session.Open().Ok();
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
        for (std::size_t index = 0; index < config_.modules.size(); ++index) {
            if (stop_.load()) {
                break;
            }
            const ModuleConfig& module = config_.modules[index];
            const auto station = static_cast<std::uint8_t>(module.station);
            Reading& r = readings[index];
            const master::ModuleRead read = master::ReadModule(session, station);
            if (stop_.load()) {
                gaveUp_.store(read.temperature.attempts > 0);
                break;  // a read given up is no reading
            }
            r.value = read.reading;
            r.value.station = module.station;
            if (read.temperature.attempts > 0) {
                Count(read.temperature, counters);
            }
            if (read.humidity) {
                Count(*read.humidity, counters);
            }
            if (r.value.status == device::ReadingStatus::Ok ||
                r.value.status == device::ReadingStatus::SensorError) {
                if (!randomIds.contains(module.station)) {
                    const Outcome id = session.Read(station, device::kRegRandomId);
                    Count(id, counters);
                    if (id.status == Status::Ok) {
                        randomIds[module.station] = id.reply.values.at(0);
                    }
                }
            }
            if (read.temperature.status == Status::PortLost ||
                (read.humidity && read.humidity->status == Status::PortLost)) {
                if (read.temperature.attempts > 0 || read.humidity) {  // lost now, not before
                    Log(serve::Priority::Error, label + ": lost; reopened when it is back");
                    portReported = true;
                }
            }
            if (stop_.load()) {
                break;  // the random-id read was given up: no reading either
            }
            r.randomId.reset();
            if (const auto it = randomIds.find(module.station); it != randomIds.end()) {
                r.randomId = it->second;
            }
            r.unixMs = QDateTime::currentMSecsSinceEpoch();

            // A lost port is the line's to report; a module's own silence is reported when it
            // begins and when it ends.
            using device::ReadingStatus;
            if (r.value.status != ReadingStatus::PortLost) {
                const auto last = lastStatus.find(module.station);
                const bool wasOk = last == lastStatus.end() || last->second == ReadingStatus::Ok;
                const bool known = last != lastStatus.end();
                const auto who = [&] {
                    return label + ": module " + module.name + " (station " +
                           std::to_string(module.station) + ")";
                };
                if (r.value.status != ReadingStatus::Ok && wasOk) {
                    Log(serve::Priority::Warning,
                        who() + ": " + device::StatusWord(r.value) + "; asked again every round");
                } else if (r.value.status == ReadingStatus::Ok && known && !wasOk) {
                    Log(serve::Priority::Notice, who() + ": answers again");
                }
                if (last == lastStatus.end()) {
                    lastStatus.emplace(module.station, r.value.status);
                } else {
                    last->second = r.value.status;
                }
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
    timeoutUs_.store(session.ReplyTimeoutUs());
    session.Close();
}

}  // namespace tvm::serve
