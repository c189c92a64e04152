// read, write, restart, reset-line, save and apply: the subcommands that talk to one module.
#include "calibration.h"
#include "commands.h"
#include "profile.h"
#include "registers.h"
#include "safe_file.h"
#include "scan.h"
#include "values.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cmath>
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

// Tenths, possibly fractional (a mean), as a value with `decimals` places: 243.33 -> "24.3";
// with 2, "24.33". Never "-0.0".
std::string FormatTenthsOf(double tenths, int decimals = 1) {
    double value = tenths / 10.0;
    if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) {
        value = 0;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A reference as typed, to the hundredth: 23 -> "23.0", 50.05 -> "50.05".
std::string ReferenceText(double value) {
    const double hundredths = std::round(value * 100);
    return FormatTenthsOf(value * 10, std::fmod(hundredths, 10) == 0 ? 1 : 2);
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

struct RestartCheck {
    Exit exit = Exit::Ok;
    LineSettings line;  // where the module answers after the restart
};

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
    const std::int64_t timeoutUs = session.DefaultExchange().timeoutUs;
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

// The profile in file: only a regular file of at most 1 MiB is read (a device such as
// /dev/zero would never end, a FIFO would wait for a writer).
std::optional<Profile> LoadProfile(const std::string& file, std::string* hash = nullptr) {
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
    if (hash != nullptr) {
        // A short hash of the profile's bytes, for the record: which version of the file.
        *hash = QCryptographicHash::hash(*read.bytes, QCryptographicHash::Sha256)
                    .toHex()
                    .left(8)
                    .toStdString();
    }
    return profile;
}

// What apply did to one module, as a production line keeps it: which module (its random
// identifier: values can repeat, the time tells them apart), when, the outcome, and the
// settings it ended with, read from the module at the end (only for a record: -o or -f).
using RecordSettings =
    std::vector<std::pair<const device::RegisterSpec*, std::optional<std::uint16_t>>>;
struct ApplyRecord {
    std::string time;
    std::string port;         // as the messages name it: "COM4", "tcp://10.0.0.5:502"
    std::string profile;      // the profile's file name
    std::string profileHash;  // the first 8 hex digits of the SHA-256 of its bytes
    int module = 0;  // the record's count of modules: 1, 2, ... across the runs of one file
    std::optional<std::uint16_t> id;
    Exit exit = Exit::Ok;
    int station = 0;                    // where it answers at the end
    std::optional<int> addressGiven;    // --address-from: the address this module was given
    RecordSettings before;              // as the module held them before the profile
    RecordSettings settings;            // after
};

// The record's CSV header: the settings' columns are every profile field, in apply order.
std::string RecordHeader() {
    std::string header =
        "time,port,profile,profile-hash,module,id,result,exit,station,address-given";
    for (const device::RegisterSpec* spec : ProfileFields()) {
        header += ",before:";  // in steps: GCC 12 at -O3 takes "," + name for an overlapping copy
        header += spec->name;
    }
    for (const device::RegisterSpec* spec : ProfileFields()) {
        header += ',';
        header += spec->name;
    }
    header += '\n';
    return header;
}

std::string RecordText(const ApplyRecord& r, Format format) {
    const std::string id = r.id ? std::to_string(*r.id) : std::string();
    const std::string result = r.exit == Exit::Ok ? "pass" : "fail";
    const std::string given = r.addressGiven ? std::to_string(*r.addressGiven) : std::string();
    if (format == Format::Csv) {
        std::string row = r.time + "," + CsvField(r.port) + "," + CsvField(r.profile) + "," +
                          r.profileHash + "," + std::to_string(r.module) + "," + id + "," +
                          result + "," + std::to_string(static_cast<int>(r.exit)) + "," +
                          std::to_string(r.station) + "," + given;
        for (const RecordSettings* set : {&r.before, &r.settings}) {
            for (const auto& [spec, raw] : *set) {
                row += "," + (raw ? CsvField(device::Decode(*spec, *raw).text) : std::string());
            }
        }
        return row + "\n";
    }
    const auto object = [](const RecordSettings& set) {
        std::string text;
        for (const auto& [spec, raw] : set) {
            if (raw) {
                text += (text.empty() ? "" : ",") + JsonString(Name(*spec)) + ":" +
                        JsonValue(device::Decode(*spec, *raw));
            }
        }
        return "{" + text + "}";
    };
    return "{\"time\":" + JsonString(r.time) + ",\"port\":" + JsonString(r.port) +
           ",\"profile\":" + JsonString(r.profile) + ",\"profile-hash\":" +
           JsonString(r.profileHash) + ",\"module\":" + std::to_string(r.module) +
           ",\"id\":" + (r.id ? id : std::string("null")) + ",\"result\":" + JsonString(result) +
           ",\"exit\":" + std::to_string(static_cast<int>(r.exit)) +
           ",\"station\":" + std::to_string(r.station) +
           ",\"address-given\":" + (given.empty() ? std::string("null") : given) +
           ",\"before\":" + object(r.before) + ",\"settings\":" + object(r.settings) + "}\n";
}

// Where apply's records go: a file (-o, kept across runs: rows are added after those it
// holds, the header only into an empty file), or standard output in place of the PASS/FAIL
// lines (-f csv or json without -o), or nowhere.
class RecordSink {
public:
    // False after printing why the file cannot be written.
    bool Open(const ProfileArgs& args, Format format) {
        format_ = format == Format::Json ? Format::Json : Format::Csv;
        file_ = args.record;
        toStdout_ = file_.empty() && format != Format::Text;
        if (file_.empty()) {
            return true;
        }
        // The modules it records already: the next one counts on from them.
        if (QFile existing(QString::fromStdString(file_)); existing.open(QIODevice::ReadOnly)) {
            const qsizetype lines = existing.readAll().count('\n');
            kept_ = static_cast<int>(format_ == Format::Csv ? std::max<qsizetype>(lines - 1, 0)
                                                            : lines);
        }
        QString why;
        if (!log_.Open(QString::fromStdString(file_), &why, files::AppendLog::Existing::Keep) ||
            (log_.Size() == 0 && format_ == Format::Csv &&
             !log_.Write(QByteArray::fromStdString(RecordHeader()), &why))) {
            Error(file_ + ": cannot be written: " + why.toStdString());
            return false;
        }
        return true;
    }
    bool Wanted() const { return toStdout_ || log_.IsOpen(); }
    // Modules the file recorded before this run.
    int Kept() const { return kept_; }
    bool ReplacesText() const { return toStdout_; }
    // False after printing why the record could not be written.
    bool Add(const ApplyRecord& record) {
        const std::string text = RecordText(record, format_);
        if (toStdout_) {
            if (!headerDone_ && format_ == Format::Csv) {
                std::fputs(RecordHeader().c_str(), stdout);
            }
            headerDone_ = true;
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
            return true;
        }
        QString why;
        if (log_.IsOpen() && !log_.Write(QByteArray::fromStdString(text), &why)) {
            Error(file_ + ": cannot be written: " + why.toStdString() + "; records stop here");
            return false;
        }
        return true;
    }
    bool Close() {
        QString why;
        if (!log_.Close(&why)) {
            Error(file_ + ": cannot be written: " + why.toStdString());
            return false;
        }
        return true;
    }

private:
    std::string file_;
    Format format_ = Format::Csv;
    files::AppendLog log_;
    bool toStdout_ = false;
    bool headerDone_ = false;
    int kept_ = 0;
};

// Every profile field as the module holds it at station; reading stops at the first field
// that gets no reply (the rest stay unknown).
void ReadEndSettings(Session& session, std::uint8_t station, ApplyRecord& record) {
    bool answering = true;
    for (const device::RegisterSpec* spec : ProfileFields()) {
        std::optional<std::uint16_t> raw;
        if (answering) {
            const Outcome o = session.Read(station, spec->address);
            if (o.status == Status::Ok) {
                raw = o.reply.values.at(0);
            }
            answering = o.status == Status::Ok || o.status == Status::Exception;
        }
        record.settings.emplace_back(spec, raw);
    }
}

// One module of apply: its identifier, its settings and, if asked, a restart and its check.
// Prints the PASS/FAIL line (unless the records replace it) and returns the record.
ApplyRecord ApplyOnce(Session& session, const Profile& profile, const ProfileArgs& args, int number,
                      bool endSettings, bool printLine, bool counted) {
    const auto station = static_cast<std::uint8_t>(session.Options().station);
    ApplyRecord record;
    record.module = number;
    record.station = station;
    const std::string who = counted ? "module " + std::to_string(number) + ": " : "";
    WriteResult r;
    r.station = station;
    const Outcome idRead = session.Read(station, device::kRegRandomId);
    if (idRead.status == Status::Ok) {
        record.id = idRead.reply.values.at(0);
        if (endSettings) {
            ReadEndSettings(session, station, record);
            record.before = std::move(record.settings);
            record.settings.clear();
        }
        r = WriteSettings(session, station, profile, !args.noVerify, false);
    } else {
        r.exit = session.Report(idRead, "read of random-id");
    }
    std::string restarted;
    if (r.exit == Exit::Ok && r.needsRestart) {
        if (args.restart) {
            const RestartCheck c = RestartAndCheck(session, r.station, profile, !args.noVerify);
            r.exit = c.exit;
            restarted = ", restarted at " + Describe(c.line);
        } else {
            restarted = " (line settings take effect after a restart: " +
                        RestartCommand(session, r.station) + ")";
        }
    }
    record.exit = r.exit;
    record.station = r.station;
    if (record.before.empty()) {
        for (const device::RegisterSpec* spec : ProfileFields()) {
            record.before.emplace_back(spec, std::nullopt);  // unknown: every column there
        }
    }
    if (endSettings && record.id) {
        ReadEndSettings(session, r.station, record);
    } else {
        for (const device::RegisterSpec* spec : ProfileFields()) {
            record.settings.emplace_back(spec, std::nullopt);  // unknown: every column there
        }
    }
    record.time = LocalTimestamp();
    const std::string stamp = "; id " +
                              (record.id ? std::to_string(*record.id) : std::string("unknown")) +
                              " at " + record.time;
    if (!printLine) {
        return record;
    }
    if (r.exit != Exit::Ok) {
        std::printf("%sFAIL (exit %d): %d of %zu settings written%s%s\n", who.c_str(),
                    static_cast<int>(r.exit), r.written, profile.size(),
                    r.written == static_cast<int>(profile.size()) && r.needsRestart
                        ? ", restart not confirmed"
                        : "",
                    stamp.c_str());
    } else {
        std::string where = "station " + std::to_string(station);
        if (r.station != station) {
            where += " -> " + std::to_string(r.station);
        }
        std::printf("%sPASS: %s: %d settings written%s%s%s\n", who.c_str(), where.c_str(),
                    r.written, args.noVerify ? "" : " and verified", restarted.c_str(),
                    stamp.c_str());
    }
    std::fflush(stdout);
    return record;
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
    Exit result = Exit::Ok;
    if (format == Format::Csv) {
        std::printf("station,field,value,unit\n");
    }
    const bool several = common.stations.size() > 1;
    for (int rep = 0; rep < args.repeat && !StopRequested(); ++rep) {
        // Each station in turn; one that does not answer is reported and the next is read.
        for (const int st : common.stations) {
            if (StopRequested()) {
                break;
            }
            const auto station = static_cast<std::uint8_t>(st);
            if (several && format == Format::Text) {
                std::printf("%sstation %d\n", st == common.stations.front() && rep == 0 ? "" : "\n",
                            st);
            }
            std::string json;
            bool sensorError = false;
            bool failed = false;  // no reply, or a garbled one: the rest of its fields skipped
            // A JSON row closes with its status: "ok", or "sensor-error" when a field read
            // null.
            const auto closeJson = [&json, &sensorError] {
                std::printf("%s,\"status\":\"%s\"}\n", json.c_str(),
                            sensorError ? "sensor-error" : "ok");
            };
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
                    failed = true;
                    break;
                }
                const device::Value value = device::Decode(*spec, o.reply.values.at(0));
                sensorError = sensorError || value.kind == device::ValueKind::SensorError;
                switch (format) {
                    case Format::Text:
                        std::printf(
                            "%-20s %s%s\n", Name(*spec).c_str(), value.WithUnit().c_str(),
                            value.outOfRange
                                ? (" (outside " + device::DescribeRange(*spec) + ")").c_str()
                                : "");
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
                closeJson();
            }
            std::fflush(stdout);
            if (failed && !several) {
                return result;  // one module, and it is not answering: no further repeat
            }
        }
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
        if (spec->scale != device::Scale::Choice) {
            // The register holds whole units or tenths: say so when the typed value had more.
            const double typed = *device::ReadNumber(a.substr(eq + 1)) *
                                 (spec->scale == device::Scale::Tenths ? 10 : 1);
            const double held = spec->isSigned ? static_cast<std::int16_t>(*raw) : *raw;
            if (std::fabs(typed - held) > 1e-6) {
                Note(a + " rounded to " + device::Decode(*spec, *raw).WithUnit() +
                     (spec->scale == device::Scale::Tenths ? " (the module holds tenths)"
                                                           : " (the module holds whole units)"));
            }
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
    const WriteResult r = WriteSettings(session, static_cast<std::uint8_t>(common.station),
                                        settings, !args.noVerify, true);
    if (r.exit != Exit::Ok || !r.needsRestart) {
        return r.exit;
    }
    if (!args.restart) {
        std::printf("restart to put it into effect: %s\n",
                    RestartCommand(session, r.station).c_str());
        return Exit::Ok;
    }
    const RestartCheck c = RestartAndCheck(session, r.station, settings, !args.noVerify);
    if (c.exit == Exit::Ok) {
        std::printf("restarted: station %d answers at %s%s\n", r.station, Describe(c.line).c_str(),
                    args.noVerify ? "" : ", settings verified");
    }
    return c.exit;
}

// calibrate: for each quantity with a reference, `reads` readings of the module (one update
// time apart, at most kCalibrateSpacingUs, so that a 1 s module averages over its own
// measurements and a slow one is not waited on for minutes) and its present offset; the new
// offset (calibration.h) is checked against the register's range before anything is written,
// then written and read back. After one update time, the module's next measurement, the
// offsets and the live values are read again and shown beside the reference.
constexpr std::int64_t kCalibrateSpacingUs = 2'000'000;

Exit RunCalibrate(const CommonOptions& common, const CalibrateArgs& args) {
    struct Quantity {
        const device::RegisterSpec* live;
        const device::RegisterSpec* offset;
        double reference;  // as typed
        std::vector<std::int32_t> readings;
        std::int32_t current = 0;
        OffsetPlan plan;
    };
    std::vector<Quantity> quantities;
    if (args.temperature) {
        quantities.push_back({device::FindRegister(device::kRegTemperature),
                              device::FindRegister(device::kRegTempOffset),
                              *args.temperature,
                              {},
                              0,
                              {}});
    }
    if (args.humidity) {
        quantities.push_back({device::FindRegister(device::kRegHumidity),
                              device::FindRegister(device::kRegHumOffset),
                              *args.humidity,
                              {},
                              0,
                              {}});
    }
    if (quantities.empty()) {
        Error("calibrate: give the reference's reading: --temperature DEGC and/or --humidity RH");
        return Exit::Usage;
    }
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    const auto station = static_cast<std::uint8_t>(common.station);
    const auto readRaw = [&session, station](const device::RegisterSpec& spec,
                                             std::uint16_t* raw) -> Exit {
        const Outcome o = session.Read(station, spec.address);
        if (o.status != Status::Ok) {
            return session.Report(o, "read of " + Name(spec));
        }
        *raw = o.reply.values.at(0);
        return Exit::Ok;
    };
    const auto tenths = [](std::uint16_t raw) {
        return std::int32_t{static_cast<std::int16_t>(raw)};
    };
    std::uint16_t updateS = 1;
    if (const Exit e = readRaw(*device::FindRegister(device::kRegUpdateTime), &updateS);
        e != Exit::Ok) {
        return e;
    }
    const std::int64_t updateUs = std::int64_t{std::max<std::uint16_t>(updateS, 1)} * 1'000'000;
    const std::int64_t spacingUs = std::min(updateUs, kCalibrateSpacingUs);
    for (int n = 0; n < args.reads && !StopRequested(); ++n) {
        const std::int64_t next = session.Waiter().NowUs() + spacingUs;
        for (Quantity& q : quantities) {
            std::uint16_t raw = 0;
            if (const Exit e = readRaw(*q.live, &raw); e != Exit::Ok) {
                return e;
            }
            if (static_cast<std::int16_t>(raw) == device::kSensorError) {
                Error("the module reports a " + Name(*q.live) +
                      " sensor error; nothing calibrated");
                return Exit::Failure;
            }
            q.readings.push_back(tenths(raw));
        }
        if (n + 1 < args.reads) {
            session.Pause(next);
        }
    }
    if (StopRequested()) {
        Error("stopped before the readings were taken; nothing calibrated");
        return Exit::Interrupted;
    }
    Profile writes;
    for (Quantity& q : quantities) {
        std::uint16_t raw = 0;
        if (const Exit e = readRaw(*q.offset, &raw); e != Exit::Ok) {
            return e;
        }
        q.current = tenths(raw);
        q.plan =
            PlanOffset(q.current, q.readings, q.reference * 10.0, q.offset->min, q.offset->max);
        const std::string unit(q.live->unit);
        std::printf("%s: reads %s %s (mean of %zu), reference %s %s\n", Name(*q.live).c_str(),
                    FormatTenthsOf(q.plan.meanTenths).c_str(), unit.c_str(), q.readings.size(),
                    ReferenceText(q.reference).c_str(), unit.c_str());
        if (!q.plan.within) {
            Error(Name(*q.offset) + " would be " + FormatTenthsOf(q.plan.exactTenths) + " " + unit +
                  ", outside " + device::DescribeRange(*q.offset) +
                  ": check the reference and the sensor; nothing written");
            return Exit::Failure;
        }
        if (q.plan.rounded) {
            Note(Name(*q.offset) + ": " + FormatTenthsOf(q.plan.exactTenths, 2) + " rounded to " +
                 device::FormatTenths(q.plan.tenths) + " " + unit + " (the module holds tenths)");
        }
        writes.push_back({q.offset, static_cast<std::uint16_t>(q.plan.tenths)});
    }
    std::fflush(stdout);
    const WriteResult w = WriteSettings(session, station, writes, true, false);
    if (w.exit != Exit::Ok) {
        return w.exit;
    }
    Note("written; waiting " + std::to_string(updateUs / 1'000'000) +
         " s (one update time) for the module's next measurement");
    session.Pause(session.Waiter().NowUs() + updateUs);
    Exit result = Exit::Ok;
    for (const Quantity& q : quantities) {
        std::uint16_t offset = 0;
        std::uint16_t live = 0;
        if (const Exit e = readRaw(*q.offset, &offset); e != Exit::Ok) {
            return e;
        }
        if (const Exit e = readRaw(*q.live, &live); e != Exit::Ok) {
            return e;
        }
        const std::string unit(q.live->unit);
        std::printf("%s: %s -> %s %s; %s now reads %s (reference %s)\n", Name(*q.offset).c_str(),
                    device::FormatTenths(q.current).c_str(),
                    device::Decode(*q.offset, offset).text.c_str(), unit.c_str(),
                    Name(*q.live).c_str(), device::Decode(*q.live, live).WithUnit().c_str(),
                    ReferenceText(q.reference).c_str());
        if (tenths(offset) != q.plan.tenths) {
            Error("verify: " + Name(*q.offset) + " reads back " +
                  device::FormatValue(*q.offset, offset) + ", written " +
                  device::FormatTenths(q.plan.tenths));
            result = Exit::Verify;
        } else if (std::fabs(tenths(live) - q.reference * 10.0) > 1.5) {
            Note(Name(*q.live) + " differs from the reference by more than 0.1 " + unit +
                 ": the reading moved while calibrating; run calibrate again once it is steady");
        }
    }
    std::fflush(stdout);
    return result;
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
    for (const int stop : args.stopBitsGiven ? std::vector<int>{given.stopBits}
                                             : std::vector<int>{1, 2}) {
        for (const LineSettings& l : Scan::Lines(rates, parities, {stop})) {
            lines.push_back(l);
        }
    }
    const bool cycle = lines.size() > 1;
    const auto walkText = [&lines, &rates, &parities] {
        std::string parityText;
        for (const Parity p : parities) {
            parityText += (parityText.empty() ? "" : "/") + std::string(ParityName(p));
        }
        const bool both = std::any_of(lines.begin(), lines.end(),
                                      [](const LineSettings& l) { return l.stopBits == 2; }) &&
                          std::any_of(lines.begin(), lines.end(),
                                      [](const LineSettings& l) { return l.stopBits == 1; });
        return std::to_string(lines.size()) + " settings (" +
               (rates.size() > 1 ? std::to_string(*std::min_element(rates.begin(), rates.end())) +
                                       " to " +
                                       std::to_string(*std::max_element(rates.begin(), rates.end())) +
                                       " bit/s"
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
    Error(toldLate ? "stopped before the module was powered up again"
                   : "stopped before the module answered; tried " +
                         (cycle ? walkText() + ", station " + std::to_string(station) + ", in " +
                                      std::to_string(walks) + " full walk(s) of " + walkSeconds +
                                      " s"
                                : Describe(common.Line()) + ", station " + std::to_string(station)));
    return Exit::NoReply;
}

namespace {

// The settings of the module at station saved to file.
Exit SaveOne(Session& session, std::uint8_t station, const std::string& file,
             const ProfileArgs& args) {
    Profile profile;
    int answeredBy = station;
    for (const device::RegisterSpec* spec : ProfileFields()) {
        // The offsets are this module's own calibration: copied to other modules they would
        // make every one of them wrong, so they are saved only when asked for.
        const bool offset =
            spec->address == device::kRegTempOffset || spec->address == device::kRegHumOffset;
        if (offset && !args.withOffsets) {
            continue;
        }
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
    if (const QString why = files::WriteWhole(QString::fromStdString(file), json); !why.isEmpty()) {
        Error(file + ": " + why.toStdString() + "; nothing saved");
        return Exit::Failure;
    }
    std::printf("saved %zu settings of station %d to %s%s\n", profile.size(), answeredBy,
                file.c_str(),
                args.withOffsets ? "" : " (offsets left out: --with-offsets saves them too)");
    return Exit::Ok;
}

// With several stations, one profile each: "site.json" becomes "site-5.json" for station 5.
std::string FileForStation(const std::string& file, int station) {
    const std::size_t slash = file.find_last_of('/');
    std::size_t dot = file.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1)) {
        dot = file.size();  // no extension (a leading dot names a hidden file)
    }
    return file.substr(0, dot) + "-" + std::to_string(station) + file.substr(dot);
}

}  // namespace

Exit RunSave(const CommonOptions& common, const ProfileArgs& args) {
    if (args.file.empty()) {
        Error("save: the file argument is empty; name the profile to write");
        return Exit::Usage;
    }
    Session session(common);
    if (const Exit e = session.Open(); e != Exit::Ok) {
        return e;
    }
    if (common.stations.size() == 1) {
        return SaveOne(session, static_cast<std::uint8_t>(common.station), args.file, args);
    }
    Exit result = Exit::Ok;
    for (const int st : common.stations) {
        if (StopRequested()) {
            break;
        }
        const Exit e =
            SaveOne(session, static_cast<std::uint8_t>(st), FileForStation(args.file, st), args);
        result = result == Exit::Ok ? e : result;
    }
    return result;
}

Exit RunApply(const CommonOptions& common, const ProfileArgs& args) {
    std::string hash;
    const auto profile = LoadProfile(args.file, &hash);
    if (!profile) {
        return Exit::Usage;
    }
    Session session(common);
    if (!session.BroadcastWriteAllowed()) {
        return Exit::Usage;
    }
    RecordSink records;
    if (!records.Open(args, common.OutputFormat())) {
        return Exit::Failure;
    }
    const bool printLine = !records.ReplacesText();
    const device::RegisterSpec* addressSpec = device::FindRegister(device::kRegAddress);
    // --address-from N: the profile with the address N, N+1, ... for the modules that pass,
    // in turn (a module that fails leaves its address to the next one).
    int passed = 0;
    const auto once = [&](int number) {
        Profile mine = *profile;
        std::optional<int> given;
        if (args.addressFrom) {
            given = *args.addressFrom + passed;
            std::erase_if(mine, [&](const ProfileSetting& s) { return s.spec == addressSpec; });
            mine.push_back({addressSpec, static_cast<std::uint16_t>(*given)});  // applied last
        }
        ApplyRecord record = ApplyOnce(session, mine, args, records.Kept() + number,
                                       records.Wanted(), printLine, args.repeat);
        record.port = session.Label().toStdString();
        record.profile = QFileInfo(QString::fromStdString(args.file)).fileName().toStdString();
        record.profileHash = hash;
        record.addressGiven = given;
        if (record.exit == Exit::Ok) {
            ++passed;
        }
        return records.Add(record) ? record.exit : Exit::Failure;
    };
    if (!args.repeat) {
        if (const Exit e = session.Open(); e != Exit::Ok) {
            return e;
        }
        const Exit e = once(1);
        return records.Close() ? e : Exit::Failure;
    }
    if (const Exit e = session.Open(true); e == Exit::Usage) {
        return e;
    }
    EnterKey enter;
    int modules = 0;
    int failed = 0;
    Exit first = Exit::Ok;
    while (!StopRequested()) {
        if (args.addressFrom && *args.addressFrom + passed > device::kMaxAddress) {
            Note("--address-from " + std::to_string(*args.addressFrom) + ": every address up to " +
                 std::to_string(device::kMaxAddress) + " is given; the bench stops here");
            break;
        }
        Note("waiting for the next module on " + session.Label().toStdString() + " at " +
             Describe(common.Line()) + " (Enter: apply now; Ctrl+C: stop)");
        if (WaitForModule(session, enter, [](bool answered) { return answered; }) ==
            WaitEnd::Stopped) {
            break;
        }
        const Exit e = once(++modules);
        // A restart left the session at that module's new settings: the next one comes at
        // the command line's.
        if (session.SetLine(common.Line()) != kSioOk) {
            session.Close();
        }
        session.SetStation(common.station);
        if (e != Exit::Ok) {
            ++failed;
            first = first == Exit::Ok ? e : first;
        }
        if (e == Exit::Failure) {
            break;  // the record could not be written: no module goes unrecorded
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
    const bool closed = records.Close();
    const std::string summary = std::to_string(modules) +
                                " modules: " + std::to_string(modules - failed) + " passed, " +
                                std::to_string(failed) + " failed";
    if (printLine) {
        std::printf("%s\n", summary.c_str());
    } else {
        Note(summary);
    }
    return closed ? first : Exit::Failure;
}

}  // namespace tvm::cli
