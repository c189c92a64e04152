#include "scan.h"

#include "registers.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace tvm::cli {

struct Scan::Walk {
    enum class Stage : std::uint8_t { Probe, Address, StopBits, Linger, Done };
    int port = 0;
    std::size_t lineIndex = 0;
    std::size_t stationIndex = 0;
    bool foundOnLine = false;
    bool sweeping = false;  // asking the sweep stations one at a time at this line
    std::size_t sweepIndex = 0;
    Stage stage = Stage::Probe;
    std::unique_ptr<Link> link;
    std::unique_ptr<Exchange> exchange;
    ScanHit hit;
    bool heardLate = false;      // a valid reply to a given-up probe came at this line
    // The line of the last probe given up, and the link's late replies already looked at: a
    // slow module's reply may come only once the next line is under way (a pseudo-terminal
    // or a gateway carries it whatever the rate); its line is then asked again slowly.
    std::size_t givenUpLine = 0;
    int lateSeen = 0;
    std::optional<std::size_t> slowLine;
    bool slow = false;           // the line's stations are asked again with kSlowTimeoutUs
    std::int64_t probeSentUs = 0;  // when the probe under way started
};

std::vector<std::int32_t> Scan::DefaultRates() {
    std::vector<std::int32_t> rates;
    for (std::uint16_t code = 0; code < std::size(device::kModuleBaudRates); ++code) {
        const std::int32_t rate = device::ModuleBaudRate(code);
        if (rate > 0 && RateSupported(rate)) {
            rates.push_back(rate);
        }
    }
    std::sort(rates.begin(), rates.end(), [](std::int32_t a, std::int32_t b) {
        const std::int32_t factory = device::ModuleBaudRate(device::kResetBaudCode);
        if ((a == factory) != (b == factory)) {
            return a == factory;
        }
        return a > b;
    });
    return rates;
}

std::vector<LineSettings> Scan::Lines(const std::vector<std::int32_t>& rates,
                                      const std::vector<Parity>& parities,
                                      const std::vector<int>& stopBits) {
    std::vector<LineSettings> lines;
    for (const std::int32_t rate : rates) {
        for (const Parity parity : parities) {
            for (const int stop : stopBits) {
                lines.push_back({rate, parity, stop});
            }
        }
    }
    return lines;
}

std::int64_t Scan::TimeoutUs(const LineSettings& line) {
    return LineTiming::Of(line).t35Us + kAllowanceMs * 1000;
}

Scan::Scan(PComm& pcomm, Waiter& waiter, ScanPlan plan)
    : pcomm_(pcomm), waiter_(waiter), plan_(std::move(plan)) {
    if (plan_.sweep.empty()) {
        for (int s = device::kMinAddress; s <= device::kMaxAddress; ++s) {
            plan_.sweep.push_back(static_cast<std::uint8_t>(s));
        }
    }
}

std::uint8_t Scan::ProbeStation(const Walk& w) const {
    return w.sweeping ? plan_.sweep[w.sweepIndex] : plan_.stations[w.stationIndex];
}

void Scan::StartProbe(Walk& w) {
    const LineSettings& line = plan_.lines[w.lineIndex];
    const ExchangeOptions options{w.slow               ? kSlowTimeoutUs
                                  : plan_.timeoutUs > 0 ? plan_.timeoutUs
                                                        : TimeoutUs(line),
                                  0};
    w.probeSentUs = waiter_.NowUs();
    if (w.sweeping && w.stage == Walk::Stage::Probe) {
        w.link->Guard().Clear();  // a late reply names its station: it cannot answer this one
    }
    device::Request request = device::ReadRequest(ProbeStation(w), device::kRegTemperature);
    if (w.stage == Walk::Stage::Address) {
        request = device::ReadRequest(ProbeStation(w), device::kRegAddress);
    } else if (w.stage == Walk::Stage::StopBits) {
        request = device::ReadRequest(w.hit.station, device::kRegStopBits);
    }
    if (!plan_.lateGuard) {
        w.link->Guard().Clear();
    }
    w.exchange = std::make_unique<Exchange>(*w.link, request, options);
}

bool Scan::NextLine(Walk& w) {
    while (++w.lineIndex < plan_.lines.size()) {
        const LineSettings& line = plan_.lines[w.lineIndex];
        // A rate the serial library refuses is skipped with its probes.
        if (ApplyLine(pcomm_, w.port, line) == kSioOk) {
            w.link->SetLine(line);
            return true;
        }
        progress_.done += static_cast<int>(plan_.stations.size());
    }
    return false;
}

void Scan::Finished(Walk& w, const Outcome& outcome) {
    const bool answered = outcome.status == Status::Ok || outcome.status == Status::Exception;
    if (w.link->LateReplies() != w.lateSeen) {
        w.lateSeen = w.link->LateReplies();
        if (!w.slow && w.givenUpLine != w.lineIndex) {
            w.slowLine = w.givenUpLine;
        }
    }
    if (!answered && w.stage == Walk::Stage::Probe) {
        w.givenUpLine = w.lineIndex;
    }
    switch (w.stage) {
        case Walk::Stage::Address:
        case Walk::Stage::StopBits:
            if (!answered) {
                // Not confirmed at this setting: what answered the probe was a reply that
                // came late from a probe at the setting before. Walk on as if nothing had.
                w.stage = Walk::Stage::Probe;
                if (onFrame) {
                    onFrame(w.port, "not confirmed at " + Describe(plan_.lines[w.lineIndex]) +
                                        ": the probe's answer was a late reply");
                }
                break;
            }
            if (w.stage == Walk::Stage::Address) {
                if (outcome.status == Status::Ok && outcome.reply.values.size() == 1 &&
                    outcome.reply.values[0] >= device::kMinAddress &&
                    outcome.reply.values[0] <= device::kMaxAddress) {
                    w.hit.station = static_cast<std::uint8_t>(outcome.reply.values[0]);
                }
                w.stage = Walk::Stage::StopBits;
                StartProbe(w);
                return;
            }
            if (outcome.status == Status::Ok && outcome.reply.values.size() == 1 &&
                outcome.reply.values[0] <= 1) {
                w.hit.moduleStopBits = outcome.reply.values[0] + 1;
            }
            ++progress_.found;
            w.foundOnLine = true;
            if (onHit) {
                onHit(w.hit);
            }
            w.stage = Walk::Stage::Probe;
            break;
        case Walk::Stage::Probe:
            ++progress_.done;
            if (!answered && !w.sweeping && ProbeStation(w) == 0 &&
                (outcome.status == Status::BadCrc || outcome.status == Status::Unexpected)) {
                // Garbled: several modules answering at once. Ask them one by one.
                w.sweeping = true;
                w.sweepIndex = 0;
                progress_.total += static_cast<int>(plan_.sweep.size());
                if (onSweep) {
                    onSweep(w.port, plan_.lines[w.lineIndex], plan_.sweep.size());
                }
                StartProbe(w);
                return;
            }
            if (answered) {
                w.hit = ScanHit{};
                if (w.slow) {
                    w.hit.slowMs = (waiter_.NowUs() - w.probeSentUs) / 1000;
                }
                w.hit.port = w.port;
                w.hit.line = plan_.lines[w.lineIndex];
                w.hit.station = outcome.reply.station;
                if (outcome.status == Status::Ok) {
                    w.hit.temperature = outcome.reply.values.at(0);
                } else {
                    w.hit.exception = outcome.reply.exception;
                }
                // A module may answer station 0 from address 0: ask it for its address.
                w.stage = w.hit.station == 0 ? Walk::Stage::Address : Walk::Stage::StopBits;
                StartProbe(w);
                return;
            }
            if (outcome.status == Status::PortLost || outcome.status == Status::PortError) {
                progress_.done +=
                    static_cast<int>((plan_.lines.size() - w.lineIndex) * plan_.stations.size() -
                                     (w.stationIndex + 1));
                w.stage = Walk::Stage::Done;
                return;
            }
            break;
        case Walk::Stage::Linger:
        case Walk::Stage::Done:
            return;
    }
    if (onProgress) {
        onProgress(progress_);
    }
    if (w.sweeping) {
        if (++w.sweepIndex < plan_.sweep.size()) {
            StartProbe(w);
            return;
        }
        w.sweeping = false;  // the sweep is over; the plan's own stations go on
    }
    if (++w.stationIndex >= plan_.stations.size()) {
        w.stationIndex = 0;
        if (w.foundOnLine) {
            progress_.done +=
                static_cast<int>((plan_.lines.size() - 1 - w.lineIndex) * plan_.stations.size());
            w.stage = Walk::Stage::Done;
            return;
        }
        EndLine(w);
        return;
    }
    StartProbe(w);
}

void Scan::EndLine(Walk& w) {
    if (w.slowLine && !w.slow) {
        // A reply from the line before came late: back to it, asked slowly.
        const std::size_t back = *w.slowLine;
        w.slowLine.reset();
        if (ApplyLine(pcomm_, w.port, plan_.lines[back]) == kSioOk) {
            w.link->SetLine(plan_.lines[back]);
            w.lineIndex = back;
            w.heardLate = true;
            w.link->Guard().Clear();  // what comes now is asked for at that line
        }
    }
    if (plan_.lateGuard && !w.slow && w.link->Guard().Armed()) {
        w.stage = Walk::Stage::Linger;
        return;
    }
    const bool again = w.heardLate && !w.slow;
    w.heardLate = false;
    w.slow = again;
    if (again) {
        if (onFrame) {
            onFrame(w.port, "a reply came late at " + Describe(plan_.lines[w.lineIndex]) +
                                ": asked again with a " +
                                std::to_string(kSlowTimeoutUs / 1000) + " ms timeout");
        }
        w.stage = Walk::Stage::Probe;
        StartProbe(w);
        return;
    }
    if (!NextLine(w)) {
        w.stage = Walk::Stage::Done;
        return;
    }
    w.stage = Walk::Stage::Probe;
    StartProbe(w);
}

bool Scan::Linger(Walk& w, std::int64_t nowUs, std::int64_t& wakeUs) {
    device::LateGuard& guard = w.link->Guard();
    ByteBuffer stale;
    if (master::DrainPort(*w.link, stale) != kSioOk) {
        guard.Clear();
    } else if (!stale.empty()) {
        guard.Heard(nowUs);  // while it holds: the quiet time starts again
        const device::Reply late = device::FindReply(stale, guard.GivenUp());
        if (late.kind != device::ReplyKind::None) {
            w.heardLate = true;
            w.link->CountLateReply();
            w.lateSeen = w.link->LateReplies();
        }
        w.link->Log((late.kind != device::ReplyKind::None ? device::LateText(late.station)
                                                          : std::string("skipped")) +
                    ": " + codec::GetHEXString(stale));
    }
    if (guard.Holds(nowUs)) {
        wakeUs = guard.ClearAtUs();
        return true;
    }
    // After the walk's last line nothing comes that a late reply could be taken for: listen as
    // long as a slow module may take (kSlowTimeoutUs from the probe), once.
    const bool last = w.lineIndex + 1 >= plan_.lines.size();
    const std::int64_t listenUntil = last && !w.heardLate ? w.probeSentUs + kSlowTimeoutUs : 0;
    if (nowUs < listenUntil) {
        wakeUs = listenUntil;
        return true;
    }
    EndLine(w);
    return false;
}

int Scan::Run() {
    progress_ = {};
    progress_.total =
        static_cast<int>(plan_.ports.size() * plan_.lines.size() * plan_.stations.size());
    std::vector<std::unique_ptr<Walk>> walks;
    if (!plan_.lines.empty() && !plan_.stations.empty()) {
        for (const int port : plan_.ports) {
            const int r = OpenLine(pcomm_, port, plan_.lines.front());
            if (r != kSioOk) {
                progress_.done += static_cast<int>(plan_.lines.size() * plan_.stations.size());
                if (onPortFailed) {
                    onPortFailed(port, r);
                }
                continue;
            }
            auto w = std::make_unique<Walk>();
            w->port = port;
            w->link = std::make_unique<Link>(pcomm_, port, plan_.lines.front());
            w->link->Echo().SetMode(plan_.echo);
            if (onFrame) {
                w->link->SetLog([this, port](const std::string& line) { onFrame(port, line); });
            }
            StartProbe(*w);
            walks.push_back(std::move(w));
        }
    }
    if (onProgress) {
        onProgress(progress_);
    }
    while (true) {
        std::int64_t wake = std::numeric_limits<std::int64_t>::max();
        bool active = false;
        for (auto& w : walks) {
            bool lingering = false;
            while (w->stage != Walk::Stage::Done) {
                if (w->stage == Walk::Stage::Linger) {
                    std::int64_t lingerWake = 0;
                    if (Linger(*w, waiter_.NowUs(), lingerWake)) {
                        lingering = true;
                        active = true;
                        wake = std::min(wake, lingerWake);
                        break;
                    }
                    continue;
                }
                if (!w->exchange->Step(waiter_.NowUs())) {
                    break;
                }
                const Outcome outcome = w->exchange->Result();
                Finished(*w, outcome);
            }
            if (!lingering && w->stage != Walk::Stage::Done) {
                active = true;
                wake = std::min(wake, w->exchange->WakeUs());
            }
        }
        if (!active || (stop && stop())) {
            break;
        }
        waiter_.WaitForInput(wake);
    }
    for (auto& w : walks) {
        pcomm_.sio_close(w->port);
    }
    return progress_.found;
}

}  // namespace tvm::cli
