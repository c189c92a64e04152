#include "module_steps.h"

#include "values.h"

#include <algorithm>
#include <cstdio>

namespace tvm::cli {

std::string Name(const device::RegisterSpec& spec) {
    return std::string(spec.name);
}

std::string FieldList(const Profile& settings, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        out += (out.empty() ? "" : ", ") + Name(*settings[i].spec);
    }
    return out.empty() ? "none" : out;
}

std::string ReadableNames() {
    std::string out;
    for (const device::RegisterSpec& spec : device::Registers()) {
        if (spec.access != device::Access::Command) {
            out += (out.empty() ? "" : ", ") + Name(spec);
        }
    }
    return out;
}

Outcome LearnEcho(Session& session, std::uint8_t station) {
    if (session.Echoes()) {
        Outcome known;
        known.status = Status::Ok;
        return known;
    }
    const int late = session.LateReplies();
    Outcome o = session.Read(station, device::kRegTemperature);
    if (o.status == Status::NoReply) {
        // Asked again once the guard has passed: a slow module's late reply, heard meanwhile,
        // has shown the time it needs, and this read waits that long.
        o = session.Read(station, device::kRegTemperature);
        if (o.status == Status::NoReply && session.LateReplies() != late) {
            o.detail = "the module answered only late";
        }
    }
    return o;
}

// Writes the settings in order, each echoed and (with verify) read back. Stops at the first
// failure and says which settings were written and which not.
WriteResult WriteSettings(Session& session, std::uint8_t station, const Profile& settings,
                          bool verify, bool perField) {
    WriteResult result;
    result.station = station;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const device::RegisterSpec& spec = *settings[i].spec;
        const std::uint16_t raw = settings[i].raw;
        const std::string shown = device::FormatValue(spec, raw);
        const std::string what = Name(spec) + "=" + shown;
        // A value that the module echoed, whether or not it read back, counts as written.
        bool echoed = false;
        const auto stopHere = [&](Exit code, bool unconfirmed = false) {
            const std::size_t done = i + (echoed ? 1 : 0);
            const std::size_t open = unconfirmed ? done + 1 : done;
            Error("written: " + FieldList(settings, 0, done) +
                  (unconfirmed ? "; unconfirmed: " + FieldList(settings, done, open) : "") +
                  "; not written: " + FieldList(settings, open, settings.size()));
            result.exit = code;
            return result;
        };
        if (const Outcome probe = LearnEcho(session, result.station);
            probe.status != Status::Ok && probe.status != Status::Exception) {
            return stopHere(session.Report(probe, "read before writing " + Name(spec)));
        }
        Outcome w = session.Write(result.station, spec.address, raw);
        const bool unanswered = w.status == Status::NoReply || w.status == Status::OtherStation ||
                                w.status == Status::BadCrc || w.status == Status::Unexpected;
        if (unanswered) {
            // Unknown: read back after the guard (the read waits it out by itself).
            const std::uint8_t at = spec.address == device::kRegAddress && result.station != 0
                                        ? static_cast<std::uint8_t>(raw)
                                        : result.station;
            const Outcome back = session.Read(at, spec.address);
            if (back.status == Status::Ok && back.reply.values.at(0) == raw) {
                Note(what + " written (the module answered late; read back)");
                w.status = Status::Ok;
                w.reply = back.reply;
            } else if (back.status == Status::Ok) {
                const Exit e = session.Report(w, "write of " + what);
                Error(what + " not written: it reads back " +
                      device::FormatValue(spec, back.reply.values.at(0)));
                return stopHere(e);
            } else {
                const Exit e = session.Report(w, "write of " + what);
                Error(what + " unconfirmed: the read-back got no answer either");
                return stopHere(e, true);
            }
        } else if (w.status != Status::Ok) {
            return stopHere(session.Report(w, "write of " + what));
        }
        echoed = true;
        if (w.reply.values.at(0) != raw) {
            Error("write of " + Name(spec) + "=" + shown + ": the module echoed " +
                  device::FormatValue(spec, w.reply.values.at(0)));
            return stopHere(Exit::Verify);
        }
        if (spec.address == device::kRegAddress && result.station != 0) {
            result.station = static_cast<std::uint8_t>(raw);  // it answers there from now on
        }
        if (verify) {
            const Outcome r = session.Read(result.station, spec.address);
            if (r.status != Status::Ok) {
                return stopHere(session.Report(r, "read-back of " + Name(spec)));
            }
            if (r.reply.values.at(0) != raw) {
                Error("verify: " + Name(spec) + " reads back " +
                      device::FormatValue(spec, r.reply.values.at(0)) + ", written " + shown);
                return stopHere(Exit::Verify);
            }
        }
        ++result.written;
        result.needsRestart = result.needsRestart || spec.afterRestart;
        if (perField) {
            std::printf("%s = %s%s%s\n", Name(spec).c_str(),
                        device::Decode(spec, raw).WithUnit().c_str(),
                        verify ? "" : " (not verified)",
                        spec.afterRestart ? " (takes effect after a restart)" : "");
            std::fflush(stdout);
        }
    }
    return result;
}

// The restart command that reaches the module where it answers now: the session's port and
// line settings (the line settings change only at the restart) and its present station.
std::string RestartCommand(const Session& session, std::uint8_t station) {
    const CommonOptions& o = session.Options();
    std::string command =
        "tvm84h restart -p " + session.Label().toStdString() + " -b " + std::to_string(o.baud);
    if (o.Line().parity != Parity::None) {
        command += " --parity " + std::string(ParityName(o.Line().parity));
    }
    if (o.stopBits != 1) {
        command += " --stop-bits " + std::to_string(o.stopBits);
    }
    command += " -s " + std::to_string(station);
    if (o.echo || o.noEcho) {
        command += o.echo ? " --echo" : " --no-echo";
    }
    return command;
}

// How long a module takes to answer again after its restart. The simulator answers the first
// read at its new settings 5 to 7 ms after its restart echo, that read's own exchange
// included (measured with -v over a pseudo-terminal at 9600 and 19200 bit/s); a module's own
// start-up takes longer, so the wait is 3 s, a read every 100 ms. Timeline of a module that
// answers after 250 ms, timeout (-t) 500 ms:
//      0  restart echo received; the port is set to the module's new line settings
//      0  read at the new settings and station: 100 ms without an answer (a read waits -t,
//         at most 100 ms)
//    100  read, no answer; 200 read, no answer
//    300  read, answered
//    300  the line is left quiet for -t (500 ms): an earlier read's late answer, if any,
//         comes meanwhile and is dropped; 800 the settings are read back.
// A module that answers none of the reads up to 3000 ms fails the check.
constexpr std::int64_t kRestartLimitUs = 3'000'000;
constexpr std::int64_t kRestartPollUs = 100'000;

// Restarts the module at station (its present address) and checks it: where it comes back
// is what its stored line settings say, read before the restart. Waits for it there (see
// kRestartLimitUs), leaves the session at the new settings and station, and with verify
// reads back every written setting there. Prints what went wrong.
RestartCheck RestartAndCheck(Session& session, std::uint8_t station, const Profile& written,
                             bool verify) {
    RestartCheck check;
    const LineSettings before = session.Options().Line();
    std::uint16_t codes[3] = {};
    const std::uint16_t lineRegs[3] = {device::kRegBaudCode, device::kRegParity,
                                       device::kRegStopBits};
    for (std::size_t i = 0; i < std::size(lineRegs); ++i) {
        const Outcome o = session.Read(station, lineRegs[i]);
        if (o.status != Status::Ok) {
            check.exit = session.Report(
                o, "read of " + Name(*device::FindRegister(lineRegs[i])) + " before the restart");
            return check;
        }
        codes[i] = o.reply.values.at(0);
    }
    const auto after = device::LineFromCodes(codes[0], codes[1], codes[2]);
    if (!after) {
        Error("the module holds line codes that name no line settings (baud " +
              std::to_string(codes[0]) + ", parity " + std::to_string(codes[1]) + ", stop bits " +
              std::to_string(codes[2]) + "); not restarted");
        check.exit = Exit::Verify;
        return check;
    }
    check.line = *after;
    const Outcome r = session.Write(station, device::kRegRestart, device::kRestartGuard);
    if (r.status != Status::Ok) {
        check.exit = session.Report(r, "restart");
        return check;
    }
    const std::string at = Describe(*after) + " station " + std::to_string(station);
    const std::string was = Describe(before) + " station " + std::to_string(station);
    const std::int64_t restartedUs = session.Waiter().NowUs();
    if (const int set = session.SetLine(*after); set != kSioOk) {
        Error("restarted to " + at + ", which " + session.Label().toStdString() +
              " cannot be set to; the module is out of this port's reach");
        check.exit = Exit::NoReply;
        return check;
    }
    session.SetStation(station);
    const std::int64_t timeoutUs = session.ReplyTimeoutUs();
    const ExchangeOptions poll{std::min(timeoutUs, kRestartPollUs), 0};
    int polls = 0;
    bool answered = false;
    while (!answered && !StopRequested()) {
        const std::int64_t start = session.Waiter().NowUs();
        if (start - restartedUs >= kRestartLimitUs) {
            break;
        }
        if (session.Reopen()) {
            // Every read asks the same: an earlier one's late answer says the same as its own.
            session.DropLateGuard();
            const Outcome o =
                session.Do(device::ReadRequest(station, device::kRegTemperature), poll);
            ++polls;
            answered = o.status == Status::Ok || o.status == Status::Exception;
        }
        if (!answered) {
            session.Pause(start + kRestartPollUs);
        }
    }
    if (!answered) {
        Error("no answer at " + at + " within " + std::to_string(kRestartLimitUs / 1'000'000) +
              " s of the restart; the module may still be at " + was);
        check.exit = Exit::NoReply;
        return check;
    }
    if (session.Options().verbose) {
        Note("answered at " + at + " " +
             std::to_string((session.Waiter().NowUs() - restartedUs) / 1000) +
             " ms after the restart, read " + std::to_string(polls));
    }
    if (polls > 1) {
        session.Pause(session.Waiter().NowUs() + timeoutUs);
    }
    if (!verify) {
        return check;
    }
    for (const ProfileSetting& s : written) {
        const Outcome o = session.Read(station, s.spec->address);
        if (o.status != Status::Ok) {
            check.exit = session.Report(o, "read-back of " + Name(*s.spec) + " after the restart");
            return check;
        }
        if (o.reply.values.at(0) != s.raw) {
            Error("after the restart " + Name(*s.spec) + " reads back " +
                  device::FormatValue(*s.spec, o.reply.values.at(0)) + ", written " +
                  device::FormatValue(*s.spec, s.raw));
            check.exit = Exit::Verify;
            return check;
        }
    }
    return check;
}

// For a write of the module's rate: whether this port runs at the new rate, so the module
// stays within reach after its restart. Opens the port at that rate and closes it again;
// Ok when there is nothing to check, else Open's result with its message printed.
Exit CheckNewRate(const CommonOptions& common, const Profile& settings) {
    for (const ProfileSetting& s : settings) {
        const std::int32_t rate = device::ModuleBaudRate(s.raw);
        if (s.spec->address != device::kRegBaudCode || rate == common.baud) {
            continue;
        }
        CommonOptions at = common;
        at.baud = rate;
        at.verbose = false;
        const Exit e = Session(at).Open();
        if (e == Exit::Usage) {
            Error("baud=" + std::to_string(at.baud) +
                  " not written: the module would be out of this port's reach after its restart; "
                  "--force writes it anyway");
        }
        return e;
    }
    return Exit::Ok;
}

}  // namespace tvm::cli
