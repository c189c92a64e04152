// restart, and reset-line: the module restarted where it answers, or brought back to its
// factory line settings from unknown ones in its power-up window.
#include "commands.h"
#include "module_steps.h"
#include "registers.h"
#include "scan.h"
#include "values.h"

#include <algorithm>
#include <cstdio>

namespace tvm::cli {

Exit RunRestart(const CommonOptions& common) {
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const auto station = static_cast<std::uint8_t>(common.station);
    if (const Outcome probe = LearnEcho(session, station);
        probe.status != Status::Ok && probe.status != Status::Exception) {
        return session.Report(probe, "read before the restart");
    }
    const Outcome o = session.Write(station, device::kRegRestart, device::kRestartGuard);
    if (o.status != Status::Ok) {
        return session.Report(o, "restart");
    }
    std::printf("station %d restarted\n", o.reply.station);
    return Exit::Ok;
}

// reset-line --wait walks every module setting that -b, --parity and --stop-bits do not fix:
// each module rate with each parity and each stop bits, one read each, in a cycle. All the
// 1-stop-bit settings come first (the factory's 9600 8N1 first of all, then rate by rate),
// then the 2-stop-bit ones, and where a module last answered comes before everything. A
// read's deadline is the request's wire time (8 characters), kCycleProbeUs and the reply's
// (7): 15 characters. Over the 9 rates (1200 to 115200, the sum of 1/rate is 1683.5 us per
// bit), the 3 parities and 1 stop bit (10 + 11 + 11 bits a character) the wire times take
// 15 x 32 x 1683.5 us = 808 ms and the 27 waits of 25 ms 675 ms: 1.48 s; with 2 stop bits too
// (11 + 12 + 12 bits more) 15 x 67 x 1683.5 us = 1.69 s and 54 waits 1.35 s: a full walk of
// 3.04 s (WalkUs), which the tool states at its start. The module answers reads at its setting
// whenever it is powered, so the walk finds it within one walk; its reset it takes only within
// 2 s of power-up: found later, it is asked to be switched off and on again, and its setting
// is then probed first (read, confirming read and reset within 0.5 s at 1200 bit/s).
constexpr std::int64_t kCycleProbeUs = 25'000;

// The time one probe of each of lines takes at most (see above), in microseconds.
std::int64_t WalkUs(const std::vector<LineSettings>& lines) {
    std::int64_t us = 0;
    for (const LineSettings& l : lines) {
        const int bits = 1 + 8 + (l.parity == Parity::None ? 0 : 1) + l.stopBits;
        us += 15LL * bits * 1'000'000 / std::max(l.baud, 1) + kCycleProbeUs;
    }
    return us;
}

Exit RunResetLine(const CommonOptions& common, const ResetArgs& args) {
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    const auto station = static_cast<std::uint8_t>(common.station);
    const auto reset = [&session, station] {
        if (Outcome probe = LearnEcho(session, station);
            probe.status != Status::Ok && probe.status != Status::Exception) {
            return probe;
        }
        return session.Write(station, device::kRegResetLine, device::kResetGuard);
    };
    const auto refused = [](const Outcome& o) {
        return o.status == Status::Exception && o.reply.exception == device::kExDeviceFailure;
    };
    const auto done = [] {
        std::printf("line parameters reset: the module now runs at %d 8N1, station %d\n",
                    device::ModuleBaudRate(device::kResetBaudCode), device::kResetAddress);
        return Exit::Ok;
    };
    if (!args.wait) {
        if (const Exit e = session.Open(); e != Exit::Ok) {
            return e;
        }
        const Outcome o = reset();
        if (o.status == Status::Ok) {
            return done();
        }
        const Exit e = session.Report(o, "reset of the line parameters");
        if (refused(o)) {
            Error(
                "the module takes this reset only within 2 s of power-up: run tvm84h "
                "reset-line --wait, then power the module up");
        }
        return e;
    }
    if (const Exit e = session.Open(true); e == Exit::Usage) {
        return e;
    }
    // What the command line fixes stays; the rest is walked, 1 stop bit before 2.
    const LineSettings given = common.Line();
    const std::vector<std::int32_t> rates =
        args.baudGiven ? std::vector<std::int32_t>{given.baud} : Scan::DefaultRates();
    const std::vector<Parity> parities =
        args.parityGiven ? std::vector<Parity>{given.parity}
                         : std::vector<Parity>{Parity::None, Parity::Even, Parity::Odd};
    std::vector<LineSettings> lines;
    for (const int stop :
         args.stopBitsGiven ? std::vector<int>{given.stopBits} : std::vector<int>{1, 2}) {
        for (const LineSettings& l : Scan::Lines(rates, parities, {stop})) {
            lines.push_back(l);
        }
    }
    const bool cycle = lines.size() > 1;
    const auto walkText = [&lines, &rates, &parities] {
        std::string parityText;
        for (const Parity p : parities) {
            // In steps: GCC 12 at -O3 warns (-Wrestrict) on a string expression of + here.
            if (!parityText.empty()) {
                parityText += '/';
            }
            parityText += ParityName(p);
        }
        const bool both = std::any_of(lines.begin(), lines.end(),
                                      [](const LineSettings& l) { return l.stopBits == 2; }) &&
                          std::any_of(lines.begin(), lines.end(),
                                      [](const LineSettings& l) { return l.stopBits == 1; });
        return std::to_string(lines.size()) + " settings (" +
               (rates.size() > 1
                    ? std::to_string(*std::min_element(rates.begin(), rates.end())) + " to " +
                          std::to_string(*std::max_element(rates.begin(), rates.end())) + " bit/s"
                    : std::to_string(rates.front()) + " bit/s") +
               ", parity " + parityText + ", " +
               (both ? std::string("1 and 2 stop bits")
                     : std::to_string(lines.front().stopBits) + " stop bit(s)") +
               ")";
    };
    const std::int64_t walkUs = WalkUs(lines);
    char walkSeconds[16];
    std::snprintf(walkSeconds, sizeof walkSeconds, "%.1f", static_cast<double>(walkUs) / 1e6);
    Note("waiting for the module on " + session.Label().toStdString() + " at " +
         (cycle ? "every one of " + walkText() + " in turn, " + Describe(lines.front()) +
                      " first; a full walk takes " + walkSeconds + " s"
                : Describe(common.Line())) +
         ", station " + std::to_string(station) + ": power it up now (Ctrl+C stops)");
    long walks = 0;
    const ExchangeOptions probe{cycle ? kCycleProbeUs : 100'000, 0};
    const auto every = static_cast<std::int64_t>(args.probeIntervalS * 1e6);
    bool toldLate = false;
    while (!StopRequested()) {
        bool probed = false;  // or paused for the port
        for (std::size_t i = 0; i < lines.size() && !StopRequested(); ++i) {
            const LineSettings line = lines[i];
            const std::int64_t next = session.Waiter().NowUs() + every;
            if (!session.Reopen()) {
                session.Pause(next);
                probed = true;
                break;  // once the port is back, the cycle starts again
            }
            if (cycle && session.SetLine(line) != kSioOk) {
                if (!session.IsOpen()) {
                    session.Pause(next);
                    probed = true;
                    break;
                }
                continue;  // a rate this port cannot run
            }
            probed = true;
            if (cycle) {
                // A late answer from the setting before is caught by the confirming read.
                session.DropLateGuard();
            }
            const auto answers = [&session, &probe, station](std::uint16_t reg) {
                const Outcome o = session.Do(device::ReadRequest(station, reg), probe);
                return o.status == Status::Ok || o.status == Status::Exception;
            };
            if (!answers(device::kRegTemperature) || (cycle && !answers(device::kRegAddress))) {
                if (!cycle) {
                    session.Pause(next);
                }
                continue;
            }
            const Outcome o = reset();
            if (o.status == Status::Ok) {
                return done();
            }
            if (!refused(o)) {
                return session.Report(o, "reset of the line parameters");
            }
            // Up for longer than 2 s: it comes back at the same settings when powered again.
            if (!toldLate) {
                Note("the module answers at " + Describe(line) + ", station " +
                     std::to_string(station) +
                     ", but was powered up more than 2 s ago: switch it off and on again "
                     "(Ctrl+C stops)");
                toldLate = true;
            }
            if (cycle && i != 0) {
                lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
                lines.insert(lines.begin(), line);
            }
            session.Pause(next);
            break;
        }
        if (!probed) {
            session.Pause(session.Waiter().NowUs() + every);  // no setting this port can run
        }
        ++walks;
    }
    Error(toldLate
              ? "stopped before the module was powered up again"
              : "stopped before the module answered; tried " +
                    (cycle ? walkText() + ", station " + std::to_string(station) + ", in " +
                                 std::to_string(walks) + " full walk(s) of " + walkSeconds + " s"
                           : Describe(common.Line()) + ", station " + std::to_string(station)));
    return Exit::NoReply;
}

}  // namespace tvm::cli
