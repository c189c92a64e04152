// restart, and reset-line: the module restarted where it answers, or brought back to its
// factory line settings from unknown ones in its power-up window.
#include "commands.h"
#include "module_steps.h"
#include "registers.h"
#include "values.h"
#include "scan.h"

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

// reset-line --wait without -b, --parity or --stop-bits: each module rate with each parity
// (1 stop bit: a receiver at 1 takes frames sent with 2), one read each, in a cycle that
// tries every setting within the module's 2 s after power-up. A read's deadline is the
// request's wire time (8 characters), kCycleProbeUs and the reply's (7): 15 characters. Over
// the 9 rates (1200 to 115200, the sum of 1/rate is 1683.5 us per bit) and the 3 parities
// (10 + 11 + 11 bits a character) the wire times take 15 x 32 x 1683.5 us = 808 ms, the 27
// waits of 25 ms 675 ms: 1.48 s a cycle (1200 bit/s alone takes 400 ms of it). A module that
// powers up at 0 is read at its setting by 1.48 s; the read that confirms it and the reset
// take 275 ms more at 1200 8E1: 1.76 s, within its 2 s. The factory setting 9600 8N1 comes
// first, and where a module last answered comes before it.
constexpr std::int64_t kCycleProbeUs = 25'000;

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
    const bool cycle = !args.lineGiven;
    std::vector<LineSettings> lines{common.Line()};
    if (cycle) {
        lines = Scan::Lines(Scan::DefaultRates(), {Parity::None, Parity::Even, Parity::Odd}, {1});
    }
    Note("waiting for the module on " + session.Label().toStdString() + " at " +
         (cycle ? "every module rate and parity in turn (" + Describe(lines.front()) + " first)"
                : Describe(common.Line())) +
         ", station " + std::to_string(station) + ": power it up now (Ctrl+C stops)");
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
    }
    Error(toldLate ? "stopped before the module was powered up again"
                   : "stopped before the module answered");
    return Exit::NoReply;
}

}  // namespace tvm::cli
