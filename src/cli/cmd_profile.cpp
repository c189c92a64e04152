// save and apply: a module's settings to a profile file, and a profile to one module or to
// one module after another on a bench, with a record of each.
#include "commands.h"
#include "module_steps.h"
#include "profile.h"
#include "registers.h"
#include "safe_file.h"
#include "values.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <algorithm>
#include <cstdio>
#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tvm::cli {
namespace {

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
    int station = 0;                  // where it answers at the end
    std::optional<int> addressGiven;  // --address-from: the address this module was given
    RecordSettings before;            // as the module held them before the profile
    RecordSettings settings;          // after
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
                          r.profileHash + "," + std::to_string(r.module) + "," + id + "," + result +
                          "," + std::to_string(static_cast<int>(r.exit)) + "," +
                          std::to_string(r.station) + "," + given;
        for (const RecordSettings* set : {&r.before, &r.settings}) {
            for (const auto& [spec, raw] : *set) {
                row += ',';  // in steps: GCC 12 at -O3 warns (-Wrestrict) on +
                if (raw) {
                    row += CsvField(device::Decode(*spec, *raw).text);
                }
            }
        }
        return row + "\n";
    }
    const auto object = [](const RecordSettings& set) {
        std::string text;
        for (const auto& [spec, raw] : set) {
            if (raw) {
                // In steps: GCC 12 at -O3 warns (-Wrestrict) on a string expression of + here.
                if (!text.empty()) {
                    text += ',';
                }
                text += JsonString(Name(*spec));
                text += ':';
                text += JsonValue(device::Decode(*spec, *raw));
            }
        }
        return "{" + text + "}";
    };
    return "{\"time\":" + JsonString(r.time) + ",\"port\":" + JsonString(r.port) +
           ",\"profile\":" + JsonString(r.profile) +
           ",\"profile-hash\":" + JsonString(r.profileHash) +
           ",\"module\":" + std::to_string(r.module) +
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
