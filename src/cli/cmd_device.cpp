// read, write, restart, reset-line, save and apply: the subcommands that talk to one module.
#include "commands.h"
#include "profile.h"
#include "registers.h"
#include "safe_file.h"
#include "values.h"

#include <QSocketNotifier>

#include <cstdio>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tvm::cli {
namespace {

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

struct WriteResult {
    Exit exit = Exit::Ok;
    std::uint8_t station = 0;  // where the module answers now (the address may have changed)
    int written = 0;
    bool needsRestart = false;
};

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
        // A value that the module echoed, whether or not it read back, counts as written.
        bool echoed = false;
        const auto stopHere = [&](Exit code) {
            const std::size_t done = i + (echoed ? 1 : 0);
            Error("written: " + FieldList(settings, 0, done) +
                  "; not written: " + FieldList(settings, done, settings.size()));
            result.exit = code;
            return result;
        };
        const Outcome w = session.Write(result.station, spec.address, raw);
        if (w.status != Status::Ok) {
            return stopHere(session.Report(w, "write of " + Name(spec) + "=" + shown));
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
                        spec.afterRestart ? " (takes effect after a restart: tvm84h restart)" : "");
            std::fflush(stdout);
        }
    }
    return result;
}

// The profile in file: only a regular file of at most 1 MiB is read (a device such as
// /dev/zero would never end, a FIFO would wait for a writer).
std::optional<Profile> LoadProfile(const std::string& file) {
    if (file.empty()) {
        Error("apply: the file argument is empty; name the profile to read");
        return std::nullopt;
    }
    const files::ReadResult read = files::ReadSmallFile(QString::fromStdString(file));
    if (!read.bytes) {
        Error(file + ": " + read.error.toStdString());
        return std::nullopt;
    }
    std::string error;
    auto profile = DecodeProfile(*read.bytes, &error);
    if (!profile) {
        Error(file + ": " + error);
    }
    return profile;
}

// One module of apply: its settings and, if asked, a restart. Prints the PASS/FAIL line.
Exit ApplyOnce(Session& session, const Profile& profile, const ProfileArgs& args, int number) {
    const auto station = static_cast<std::uint8_t>(session.Options().station);
    const std::string who = number > 0 ? "module " + std::to_string(number) + ": " : "";
    WriteResult r = WriteSettings(session, station, profile, !args.noVerify, false);
    if (r.exit == Exit::Ok && args.restart && r.needsRestart) {
        const Outcome o = session.Write(r.station, device::kRegRestart, device::kRestartGuard);
        if (o.status != Status::Ok) {
            r.exit = session.Report(o, "restart");
        }
    }
    if (r.exit != Exit::Ok) {
        std::printf("%sFAIL (exit %d): %d of %zu settings written\n", who.c_str(),
                    static_cast<int>(r.exit), r.written, profile.size());
    } else {
        std::string where = "station " + std::to_string(station);
        if (r.station != station) {
            where += " -> " + std::to_string(r.station);
        }
        std::printf("%sPASS: %s: %d settings written%s%s\n", who.c_str(), where.c_str(), r.written,
                    args.noVerify ? "" : " and verified",
                    !r.needsRestart ? ""
                    : args.restart  ? ", restarted"
                                    : " (line settings take effect after a restart)");
    }
    std::fflush(stdout);
    return r.exit;
}

// Enter on standard input, for apply --repeat.
class EnterKey {
public:
    EnterKey() {
#ifdef Q_OS_UNIX
        notifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                notifier_->setEnabled(false);  // end of input: no more Enter
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                pressed_ = pressed_ || buf[i] == '\n';
            }
        });
#endif
    }
    // True once since the last call when Enter was pressed.
    bool Take() {
        return std::exchange(pressed_, false);
    }

private:
    std::unique_ptr<QSocketNotifier> notifier_;
    bool pressed_ = false;
};

// Probes the module (a temperature read) until answered() says stop, Enter is pressed or
// Ctrl+C. A lost port is reopened as soon as it is back.
enum class WaitEnd : std::uint8_t { Condition, Enter, Stopped };
template <typename Done>
WaitEnd WaitForModule(Session& session, EnterKey& enter, Done done) {
    const auto station = static_cast<std::uint8_t>(session.Options().station);
    const ExchangeOptions probe{100'000, 0};
    constexpr std::int64_t kProbeEveryUs = 300'000;
    while (!StopRequested()) {
        const std::int64_t next = session.Waiter().NowUs() + kProbeEveryUs;
        bool answered = false;
        if (session.Reopen()) {
            const Outcome o =
                session.Do(device::ReadRequest(station, device::kRegTemperature), probe);
            answered = o.status == Status::Ok || o.status == Status::Exception;
        }
        if (done(answered)) {
            return WaitEnd::Condition;
        }
        if (enter.Take()) {
            return WaitEnd::Enter;
        }
        session.Pause(next);
        if (enter.Take()) {
            return WaitEnd::Enter;
        }
    }
    return WaitEnd::Stopped;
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

}  // namespace

Exit RunRead(const CommonOptions& common, const ReadArgs& args) {
    std::vector<const device::RegisterSpec*> fields;
    for (const std::string& name : args.fields) {
        const device::RegisterSpec* spec = device::FindRegister(name);
        if (spec == nullptr) {
            Error("no field \"" + name + "\"; fields: " + ReadableNames());
            return Exit::Usage;
        }
        if (spec->access == device::Access::Command) {
            Error(name + " is a command, not a field: use tvm84h " + name);
            return Exit::Usage;
        }
        fields.push_back(spec);
    }
    if (fields.empty()) {
        for (const device::RegisterSpec& spec : device::Registers()) {
            if (spec.access != device::Access::Command) {
                fields.push_back(&spec);
            }
        }
    }
    Session session(common);
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const Format format = common.OutputFormat();
    const auto station = static_cast<std::uint8_t>(common.station);
    Exit result = Exit::Ok;
    if (format == Format::Csv) {
        std::printf("station,field,value,unit\n");
    }
    for (int rep = 0; rep < args.repeat && !StopRequested(); ++rep) {
        std::string json;
        for (const device::RegisterSpec* spec : fields) {
            const Outcome o = session.Read(station, spec->address);
            if (o.status != Status::Ok) {
                const Exit e = session.Report(o, "read of " + Name(*spec));
                if (result == Exit::Ok) {
                    result = e;
                }
                if (o.status == Status::Exception) {
                    continue;  // the next field may well be there
                }
                if (!json.empty()) {
                    std::printf("%s}\n", json.c_str());
                }
                return result;
            }
            const device::Value value = device::Decode(*spec, o.reply.values.at(0));
            switch (format) {
                case Format::Text:
                    std::printf("%-20s %s\n", Name(*spec).c_str(), value.WithUnit().c_str());
                    break;
                case Format::Csv:
                    std::printf("%d,%s,%s,%s\n", o.reply.station, Name(*spec).c_str(),
                                CsvField(value.text).c_str(), std::string(spec->unit).c_str());
                    break;
                case Format::Json:
                    json += (json.empty() ? "{\"station\":" + std::to_string(o.reply.station)
                                          : std::string()) +
                            "," + JsonString(Name(*spec)) + ":" + JsonValue(value);
                    break;
            }
        }
        if (format == Format::Json && !json.empty()) {
            std::printf("%s}\n", json.c_str());
        }
        std::fflush(stdout);
    }
    return result;
}

Exit RunWrite(const CommonOptions& common, const WriteArgs& args) {
    Profile settings;
    const device::RegisterSpec* address = nullptr;
    std::uint16_t addressRaw = 0;
    for (const std::string& a : args.assignments) {
        const auto eq = a.find('=');
        if (eq == std::string::npos) {
            Error("\"" + a + "\": write FIELD=VALUE");
            return Exit::Usage;
        }
        const std::string name = a.substr(0, eq);
        const device::RegisterSpec* spec = device::FindRegister(name);
        if (spec == nullptr || spec->access != device::Access::ReadWrite) {
            std::string writable;
            for (const device::RegisterSpec* f : ProfileFields()) {
                writable += (writable.empty() ? "" : ", ") + Name(*f);
            }
            Error((spec == nullptr ? "no field \"" + name + "\"" : name + " cannot be written") +
                  "; writable: " + writable);
            return Exit::Usage;
        }
        std::string why;
        const auto raw = device::ParseValue(*spec, a.substr(eq + 1), &why);
        if (!raw) {
            Error(a + ": " + why);
            return Exit::Usage;
        }
        if (spec->address == device::kRegAddress) {
            address = spec;  // last: the module answers at the new address at once
            addressRaw = *raw;
        } else {
            settings.push_back({spec, *raw});
        }
    }
    if (address != nullptr) {
        settings.push_back({address, addressRaw});
    }
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    if (const Exit e = args.force ? Exit::Ok : CheckNewRate(common, settings); e != Exit::Ok) {
        return e;
    }
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    return WriteSettings(session, static_cast<std::uint8_t>(common.station), settings,
                         !args.noVerify, true)
        .exit;
}

Exit RunRestart(const CommonOptions& common) {
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const Outcome o = session.Write(static_cast<std::uint8_t>(common.station), device::kRegRestart,
                                    device::kRestartGuard);
    if (o.status != Status::Ok) {
        return session.Report(o, "restart");
    }
    std::printf("station %d restarted\n", o.reply.station);
    return Exit::Ok;
}

Exit RunResetLine(const CommonOptions& common, const ResetArgs& args) {
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    const auto station = static_cast<std::uint8_t>(common.station);
    if (args.wait) {
        if (const Exit e = session.Open(true); e == Exit::Usage) {
            return e;
        }
        Note("waiting for the module on " + session.Label().toStdString() + " at " +
             Describe(common.Line()) + ", station " + std::to_string(station) +
             ": power it up now (Ctrl+C stops)");
        const ExchangeOptions probe{100'000, 0};
        const auto every = static_cast<std::int64_t>(args.probeIntervalS * 1e6);
        bool answered = false;
        while (!answered && !StopRequested()) {
            const std::int64_t next = session.Waiter().NowUs() + every;
            if (session.Reopen()) {
                const Outcome o =
                    session.Do(device::ReadRequest(station, device::kRegTemperature), probe);
                answered = o.status == Status::Ok;
            }
            if (!answered) {
                session.Pause(next);
            }
        }
        if (!answered) {
            Error("stopped before the module answered");
            return Exit::NoReply;
        }
    } else if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const Outcome o = session.Write(station, device::kRegResetLine, device::kResetGuard);
    if (o.status != Status::Ok) {
        const Exit e = session.Report(o, "reset of the line parameters");
        if (o.status == Status::Exception && o.reply.exception == device::kExDeviceFailure) {
            Error(
                "the module takes this reset only within 2 s of power-up: run tvm84h "
                "reset-line --wait, then power the module up");
        }
        return e;
    }
    std::printf("line parameters reset: the module now runs at %d 8N1, station %d\n",
                device::ModuleBaudRate(device::kResetBaudCode), device::kResetAddress);
    return Exit::Ok;
}

Exit RunSave(const CommonOptions& common, const ProfileArgs& args) {
    if (args.file.empty()) {
        Error("save: the file argument is empty; name the profile to write");
        return Exit::Usage;
    }
    Session session(common);
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const auto station = static_cast<std::uint8_t>(common.station);
    Profile profile;
    int answeredBy = station;
    for (const device::RegisterSpec* spec : ProfileFields()) {
        const Outcome o = session.Read(station, spec->address);
        if (o.status != Status::Ok) {
            const Exit e = session.Report(o, "read of " + Name(*spec));
            Error("nothing saved");
            return e;
        }
        if (spec->address == device::kRegAddress) {
            answeredBy = o.reply.values.at(0);  // a reply to station 0 names no address
        }
        profile.push_back({spec, o.reply.values.at(0)});
    }
    const QByteArray json = EncodeProfile(profile);
    std::string error;
    if (!DecodeProfile(json, &error)) {
        Error("the module's settings make no valid profile (" + error + "); nothing saved");
        return Exit::Verify;
    }
    // Whole or not at all: a failed save leaves an earlier profile at the path as it was.
    if (const QString why = files::WriteWhole(QString::fromStdString(args.file), json);
        !why.isEmpty()) {
        Error(args.file + ": " + why.toStdString() + "; nothing saved");
        return Exit::Failure;
    }
    std::printf("saved %zu settings of station %d to %s\n", profile.size(), answeredBy,
                args.file.c_str());
    return Exit::Ok;
}

Exit RunApply(const CommonOptions& common, const ProfileArgs& args) {
    const auto profile = LoadProfile(args.file);
    if (!profile) {
        return Exit::Usage;
    }
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    if (!args.repeat) {
        if (const Exit e = session.Open(); e != Exit::Ok) {
            return e;
        }
        return ApplyOnce(session, *profile, args, 0);
    }
    if (const Exit e = session.Open(true); e == Exit::Usage) {
        return e;
    }
    EnterKey enter;
    int modules = 0;
    int failed = 0;
    Exit first = Exit::Ok;
    while (!StopRequested()) {
        Note("waiting for the next module on " + session.Label().toStdString() + " at " +
             Describe(common.Line()) + " (Enter: apply now; Ctrl+C: stop)");
        if (WaitForModule(session, enter, [](bool answered) { return answered; }) ==
            WaitEnd::Stopped) {
            break;
        }
        const Exit e = ApplyOnce(session, *profile, args, ++modules);
        if (e != Exit::Ok) {
            ++failed;
            first = first == Exit::Ok ? e : first;
        }
        Note("take the module off (Enter: next one now)");
        int silent = 0;
        if (WaitForModule(session, enter, [&silent](bool answered) {
                silent = answered ? 0 : silent + 1;
                return silent >= 2;
            }) == WaitEnd::Stopped) {
            break;
        }
    }
    std::printf("%d modules: %d passed, %d failed\n", modules, modules - failed, failed);
    return first;
}

}  // namespace tvm::cli
