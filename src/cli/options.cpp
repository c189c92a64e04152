#include "options.h"

#include "global.h"
#include "number_list.h"
#include "registers.h"
#include "scan.h"
#include "values.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

namespace tvm::cli {
namespace {

namespace dev = tvm::device;

// The highest port number a port text names (COM1 to COM9999).
constexpr std::int64_t kHighestPort = 9999;
// No upper bound for a whole-number option.
constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

std::string FieldHelp(bool writableOnly) {
    std::string text;
    for (const dev::RegisterSpec& spec : dev::Registers()) {
        if (spec.access == dev::Access::Command ||
            (writableOnly && spec.access != dev::Access::ReadWrite)) {
            continue;
        }
        text += "\n  " + std::string(spec.name) + ": " + std::string(spec.title);
        if (spec.access == dev::Access::ReadWrite) {
            text += " (" + dev::DescribeRange(spec) +
                    (spec.unit.empty() ? "" : " " + std::string(spec.unit)) +
                    (spec.afterRestart ? "; after a restart" : "") + ")";
        }
    }
    return text;
}

// "-t,--timeout" as a message names it: "-t/--timeout".
std::string Named(std::string names) {
    std::replace(names.begin(), names.end(), ',', '/');
    return names;
}

[[noreturn]] void Refuse(const std::string& names, const std::string& text,
                         const std::string& wants) {
    throw CLI::ValidationError(Named(names), "\"" + text + "\" is not " + wants);
}

// A number as the help and the messages show it: 1000, 0.5.
std::string NumberText(double x) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
    return ec == std::errc{} ? std::string(buffer, end) : std::string();
}

// "1 to 247", "1 or more".
std::string WholeRange(std::int64_t lo, std::int64_t hi) {
    return hi == kNoLimit ? std::to_string(lo) + " or more"
                          : std::to_string(lo) + " to " + std::to_string(hi);
}

// "a whole number from 1 to 247", "a whole number, 1 or more".
std::string WholeNumber(std::int64_t lo, std::int64_t hi) {
    return std::string("a whole number") + (hi == kNoLimit ? ", " : " from ") + WholeRange(lo, hi);
}

template <typename T>
std::string Members(const std::vector<T>& members, const char* separator) {
    std::string text;
    for (const T& m : members) {
        text += (text.empty() ? "" : separator) + std::to_string(m);
    }
    return text;
}

// An option that takes a whole number from lo to hi. wants, when given, says what it takes
// instead of the range.
template <typename T>
CLI::Option* AddWhole(CLI::App* sub, const std::string& names, T& field, std::int64_t lo,
                      std::int64_t hi, const std::string& help, const std::string& wants = {}) {
    const std::string what = wants.empty() ? WholeNumber(lo, hi) : wants;
    const auto read = [&field, names, lo, hi, what](const std::string& text) {
        const auto v = dev::ReadWhole(text, lo, hi);
        if (!v) {
            Refuse(names, text, what);
        }
        field = static_cast<T>(*v);
    };
    return sub->add_option_function<std::string>(names, read, help)
        ->type_name(wants.empty() ? "INT:" + WholeRange(lo, hi) : "INT");
}

// An option that takes one of a few whole numbers.
template <typename T>
CLI::Option* AddMember(CLI::App* sub, const std::string& names, T& field,
                       const std::vector<T>& members, const std::string& help) {
    const auto read = [&field, names, members](const std::string& text) {
        const auto v =
            dev::ReadWhole(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        if (!v || std::find(members.begin(), members.end(), static_cast<T>(*v)) == members.end()) {
            Refuse(names, text, "one of " + Members(members, ", "));
        }
        field = static_cast<T>(*v);
    };
    return sub->add_option_function<std::string>(names, read, help)
        ->type_name("INT:{" + Members(members, ",") + "}")
        ->default_str(std::to_string(field));
}

// An option that takes a comma-separated list of whole numbers from lo to hi (wants: as for
// AddWhole).
template <typename T>
CLI::Option* AddWholeList(CLI::App* sub, const std::string& names, std::vector<T>& field,
                          std::int64_t lo, std::int64_t hi, const std::string& help,
                          const std::string& wants = {}) {
    const std::string what = wants.empty() ? WholeNumber(lo, hi) : wants;
    const auto read = [&field, names, lo, hi, what](const std::string& text) {
        const auto list = dev::ParseNumberList(text, lo, hi);
        if (!list) {
            Refuse(names, text, what);
        }
        field.assign(list->values.begin(), list->values.end());
    };
    return sub->add_option_function<std::string>(names, read, help)
        ->type_name(wants.empty() ? "INT:" + WholeRange(lo, hi) : "INT");
}

// An option that takes a number with or without a fraction, from lo (or above it, when lo
// itself is refused) to hi.
CLI::Option* AddNumber(CLI::App* sub, const std::string& names, double& field, double lo,
                       bool loIncluded, double hi, const std::string& help) {
    const std::string range = loIncluded
                                  ? NumberText(lo) + " to " + NumberText(hi)
                                  : "above " + NumberText(lo) + ", at most " + NumberText(hi);
    const auto read = [&field, names, lo, loIncluded, hi, range](const std::string& text) {
        const auto v = dev::ReadNumberWithin(text, lo, hi);
        if (!v || (!loIncluded && *v == lo)) {
            Refuse(names, text, "a number " + (loIncluded ? "from " + range : range));
        }
        field = *v;
    };
    return sub->add_option_function<std::string>(names, read, help)->type_name("NUMBER:" + range);
}

std::string_view TrimmedFront(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

// text without a leading "COM" (any case).
std::string_view WithoutCom(std::string_view text) {
    text = TrimmedFront(text);
    if (text.size() >= 3 && (text[0] == 'C' || text[0] == 'c') &&
        (text[1] == 'O' || text[1] == 'o') && (text[2] == 'M' || text[2] == 'm')) {
        text.remove_prefix(3);
    }
    return text;
}

// The port as the session reads it: a port number with or without "COM" ("3", "03", "com3")
// becomes "COM3"; a device path, and any other text, stays as typed (the session refuses
// what names no port).
std::string PortText(const std::string& names, const std::string& text) {
    if (text.empty()) {
        Refuse(names, text, "COMn or a device path");
    }
    if (text.find('/') != std::string::npos) {
        return text;
    }
    const std::string_view number = WithoutCom(text);
    if (!dev::ReadNumber(number)) {
        return text;
    }
    const auto n = dev::ReadWhole(number, 1, kHighestPort);
    if (!n) {
        Refuse(names, text, "COMn or a port number from " + WholeRange(1, kHighestPort));
    }
    return "COM" + std::to_string(*n);
}

// A list of numbers and rising ranges ("1-16,20"; each number after an optional "COM" when
// com is set) in plain decimal: "01,COM3-5" becomes "1,3-5". nullopt when text is no such
// list or a number lies outside lo to hi.
std::optional<std::string> NumberList(std::string_view text, std::int64_t lo, std::int64_t hi,
                                      bool com) {
    const auto list = dev::ParseNumberList(text, lo, hi, com ? "COM" : "");
    if (!list) {
        return std::nullopt;
    }
    // Runs of consecutive numbers written as ranges again, in the order given.
    std::string out;
    const std::vector<std::int64_t>& v = list->values;
    for (std::size_t i = 0; i < v.size();) {
        std::size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1) {
            ++j;
        }
        out += (out.empty() ? "" : ",") + std::to_string(v[i]) +
               (j == i ? std::string() : "-" + std::to_string(v[j]));
        i = j + 1;
    }
    return out;
}

CLI::Option* AddList(CLI::App* sub, const std::string& names, std::string& field, std::int64_t lo,
                     std::int64_t hi, bool com, const std::string& wants, const std::string& help) {
    const auto read = [&field, names, lo, hi, com, wants](const std::string& text) {
        const auto list = NumberList(text, lo, hi, com);
        if (!list) {
            Refuse(names, text, wants);
        }
        field = *list;
    };
    return sub->add_option_function<std::string>(names, read, help)->type_name("LIST");
}

// The line and station options of a subcommand that talks to one module.
CLI::Option* AddLineOptions(CLI::App* sub, CommonOptions& o) {
    sub->add_option_function<std::string>(
           "-p,--port", [&o](const std::string& text) { o.port = PortText("-p,--port", text); },
           "COMn as numbered by the port map (see 'tvm84h ports'), a device path, or a "
           "gateway: tcp://HOST:PORT (Modbus TCP) or rtu+tcp://HOST:PORT (RTU over TCP), "
           "where -b, --parity and --stop-bits do not apply; default: the only port there is")
        ->type_name("TEXT");
    // Which rates a port runs at is the line's to judge (RateSupported), as for scan --rates.
    AddWhole(sub, "-b,--baud", o.baud, 1, std::numeric_limits<std::int32_t>::max(),
             "PC-side rate in bit/s", "a whole number of bit/s")
        ->default_str(std::to_string(o.baud));
    sub->add_option("--parity", o.parity, "none, odd or even")
        ->check(CLI::IsMember({"none", "odd", "even"}, CLI::ignore_case))
        ->capture_default_str();
    AddMember(sub, "--stop-bits", o.stopBits, {1, 2}, "1 or 2");
    const std::string stationNames = "-s,--station";
    const auto takeStations = [&o, stationNames](const std::string& text) {
        const auto list = NumberList(text, 0, dev::kMaxAddress, false);
        if (!list) {
            Refuse(stationNames, text,
                   "a station from 0 to " + std::to_string(dev::kMaxAddress) +
                       " (read, watch and save: a list such as 1,2,5-9)");
        }
        o.stations.clear();
        const auto parsed = dev::ParseNumberList(*list, 0, dev::kMaxAddress);
        for (const std::int64_t st : parsed->values) {
            o.stations.push_back(static_cast<int>(st));
        }
        o.station = o.stations.front();
    };
    CLI::Option* station =
        sub->add_option_function<std::string>(
               stationNames, takeStations,
               "station address; 0 reaches every module on the line and writing to it needs "
               "--station 0 given. read, watch and save take a list (1,2,5-9): each module in "
               "turn")
            ->type_name("INT:0 to 247")
            ->default_str(std::to_string(o.station));
    AddWhole(sub, "-t,--timeout", o.timeoutMs, 1, 60000,
             "ms to wait for a reply once the request has left (the reply's own wire time comes "
             "on top). Default: from the line, 3.5 characters and 100 ms, or twice the slowest "
             "answer heard, and a late reply's time with a quarter more once one came late; "
             "500 ms through a gateway")
        ->default_str("line");
    AddWhole(sub, "-r,--retries", o.retries, 0, 10,
             "further attempts after no reply or a garbled one")
        ->default_str(std::to_string(o.retries));
    AddNumber(sub, "--frame-gap", o.frameGapMs, 0, true, 1000,
              "ms of quiet line before each request (default: 3.5 characters, at least 1.75 ms; "
              "0 sends at once)");
    CLI::Option* echo = sub->add_flag("--echo", o.echo,
                                      "the adapter returns every request before the reply (no "
                                      "echo suppression); default: learned from the first read");
    sub->add_flag("--no-echo", o.noEcho, "the adapter returns nothing of what it sends")
        ->excludes(echo);
    sub->add_flag("-v,--verbose", o.verbose,
                  "log every frame on standard error (sending:/receive:)");
    return station;
}

// Only the subcommands whose output is a table take it.
void AddFormat(CLI::App* sub, CommonOptions& o) {
    sub->add_option("-f,--format", o.format, "text, csv or json")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->capture_default_str();
}

// A subcommand of the command line: its name and one-line help, what it runs, whether it takes
// one station only (it writes, or a profile sets one module's address), and its options.
struct SubcommandPart {
    const char* name;
    const char* help;
    Command command;
    bool oneStation;
    void (*add)(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions);
};

void AddPortsOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& /*stationOptions*/) {
    CommonOptions& common = r.common;
    AddFormat(sub, common);
}

void AddReadOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    sub->add_option("fields", r.read.fields, "fields to read:" + FieldHelp(false));
    AddWhole(sub, "--repeat", r.read.repeat, 1, 100000000, "read them this many times in a row");
    stationOptions.push_back(AddLineOptions(sub, common));
    AddFormat(sub, common);
}

void AddWriteOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    sub->add_option("settings", r.write.assignments, "FIELD=VALUE ..., fields:" + FieldHelp(true))
        ->required();
    sub->add_flag("--no-verify", r.write.noVerify, "do not read the values back");
    sub->add_flag("--force", r.write.force,
                  "write a baud rate even when this port cannot run it (the module is then out "
                  "of its reach after the restart)");
    sub->add_flag("--restart", r.write.restart,
                  "restart the module afterwards when a written setting needs it, then check "
                  "that it answers at its new line settings (within 3 s) and read the settings "
                  "back there");
    stationOptions.push_back(AddLineOptions(sub, common));
}

void AddScanOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& /*stationOptions*/) {
    CommonOptions& scanCommon = r.scanCommon;
    sub->add_option("-p,--port", r.scan.port,
                    "a gateway, tcp://HOST:PORT (Modbus TCP) or rtu+tcp://HOST:PORT (RTU over "
                    "TCP), instead of --ports: its stations are walked at the line settings "
                    "the gateway has (no rates or parities), default 1-247 (a gateway answers "
                    "station 0 oddly or not at all), " +
                        std::to_string(kNetworkProbeMs) +
                        " ms per probe unless -t (which must exceed the gateway's own reply "
                        "timeout, or the probes "
                        "queue up behind it)")
        ->type_name("URL");
    AddList(sub, "--ports", r.scan.ports, 1, kHighestPort, true,
            "a list of port numbers and ranges, as in 1-16 or COM1,COM3",
            "ports such as 1-16 or COM1,COM3 (default: all the map knows)");
    AddWholeList(sub, "--rates", r.scan.rates, 1, std::numeric_limits<std::int32_t>::max(),
                 "rates to try in bit/s (default: the module's, 9600 first)",
                 "a whole number of bit/s");
    sub->add_option("--parity", r.scan.parities, "parities to try (default: none,even,odd)")
        ->delimiter(',');
    AddWholeList(sub, "--stop-bits", r.scan.stopBits, 1, 2,
                 "stop bits to try (default: 1; a receiver at 1 takes frames sent with 2)");
    AddList(sub, "--stations", r.scan.stations, 0, dev::kMaxAddress, false,
            "a list of stations from 0 to " + std::to_string(dev::kMaxAddress) +
                " and ranges, as in 0, 1-247 or 1,5,17-20",
            "stations to ask (default: 0, which every module answers; where several answer "
            "at once and their replies collide, 1-247 are asked one at a time at that "
            "setting; with 0 and others, as in 0,1-20, those others)");
    AddWhole(sub, "-t,--timeout", scanCommon.timeoutMs, 1, 60000,
             "ms per probe (default: t3.5 + " + std::to_string(Scan::kAllowanceMs) +
                 " ms at each rate)");
    CLI::Option* scanEcho =
        sub->add_flag("--echo", scanCommon.echo, "the adapter returns every request");
    sub->add_flag("--no-echo", scanCommon.noEcho, "the adapter returns nothing it sends")
        ->excludes(scanEcho);
    sub->add_flag("-v,--verbose", scanCommon.verbose, "log every frame on standard error");
    AddFormat(sub, scanCommon);
}

void AddWatchOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    AddNumber(sub, "-i,--interval", r.watch.intervalS, 0, true, 86400,
              "seconds from one round to the next (a row for each station; 0: as fast as the "
              "line goes)")
        ->default_str(NumberText(r.watch.intervalS));
    AddNumber(sub, "-d,--duration", r.watch.durationS, 0, false, 1e9,
              "stop after this many seconds");
    AddWhole(sub, "-n,--count", r.watch.count, 1, kNoLimit,
             "stop after this many rounds (a row for each station)");
    sub->add_option("-o,--output", r.watch.output,
                    "write the rows to this file, in -f's format; a name ending in .csv gets "
                    "CSV (the table the console's log window plots) unless -f is given. "
                    "Standard output gets the table too when it is a terminal");
    stationOptions.push_back(AddLineOptions(sub, common));
    AddFormat(sub, common);
}

void AddSaveOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    sub->add_option("file", r.save.file, "profile to write")->required();
    sub->add_flag("--with-offsets", r.save.withOffsets,
                  "save the module's temp-offset and hum-offset too (its own calibration, "
                  "which then goes to every module the profile is applied to)");
    stationOptions.push_back(AddLineOptions(sub, common));
}

void AddApplyOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    sub->add_option("file", r.apply.file, "profile to read")->required()->check(CLI::ExistingFile);
    sub->add_flag("--no-verify", r.apply.noVerify, "do not read the values back");
    sub->add_flag("--restart", r.apply.restart,
                  "restart the module afterwards when line settings changed, then check that "
                  "it answers at its new line settings (within 3 s) and read the settings back "
                  "there; PASS only then");
    sub->add_flag("--repeat", r.apply.repeat,
                  "production line: wait for each next module (it answers, or Enter), apply, "
                  "print PASS/FAIL, until Ctrl+C");
    sub->add_option("-o,--output", r.apply.record,
                    "add a record of each module (time, port, the profile's file name and a "
                    "short hash of its content, the module's count in the record, random-id, "
                    "PASS/FAIL, the address given, its settings before and after) to this "
                    "file, as CSV or with -f json as JSON lines; the file keeps earlier "
                    "records and the count goes on from them");
    sub->add_option_function<std::string>(
           "--address-from",
           [&r](const std::string& text) {
               const auto n = dev::ReadWhole(text, 1, 247);
               if (!n) {
                   Refuse("--address-from", text, "a station from 1 to 247");
               }
               r.apply.addressFrom = static_cast<int>(*n);
           },
           "give the module the address N (in place of the profile's); with --repeat each "
           "module that passes takes the next one, N, N+1, ... (a FAIL leaves its address to the "
           "next module), and the bench stops once 247 is given")
        ->type_name("INT:1 to 247");
    stationOptions.push_back(AddLineOptions(sub, common));
    sub->add_option("-f,--format", common.format,
                    "text, csv or json; csv or json without -o prints the records in place of "
                    "the PASS/FAIL lines")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->capture_default_str();
}

void AddCalibrateOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    const auto reference = [sub](const std::string& names, std::optional<double>& field,
                                 const std::string& help) {
        const auto take = [&field, names](const std::string& text) {
            const auto v = dev::ReadNumberWithin(text, -3276.8, 3276.7);
            if (!v) {
                Refuse(names, text, "a number from -3276.8 to 3276.7");
            }
            field = *v;
        };
        sub->add_option_function<std::string>(names, take, help)->type_name("NUMBER");
    };
    reference("--temperature", r.calibrate.temperature,
              "the reference's temperature in degC: temp-offset is set so that the module "
              "reads it");
    reference("--humidity", r.calibrate.humidity,
              "the reference's humidity in %RH: hum-offset is set so that the module reads it");
    AddWhole(sub, "--reads", r.calibrate.reads, 1, 100,
             "readings of the module averaged, one update time apart (at most 2 s)")
        ->default_str(std::to_string(r.calibrate.reads));
    stationOptions.push_back(AddLineOptions(sub, common));
}

void AddRestartOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    stationOptions.push_back(AddLineOptions(sub, common));
}

void AddResetOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    sub->add_flag("-w,--wait", r.reset.wait,
                  "probe until the module answers (power it up meanwhile), then reset at once; "
                  "every module rate, parity and stop bits that -b, --parity and --stop-bits "
                  "do not fix is probed in turn, 1 stop bit before 2, 9600 8N1 first (all 54: "
                  "a full walk of about 3 s, stated at the start; the module answers reads "
                  "whenever it is up, so it is found within a walk, and is asked to be "
                  "powered again when found too late for its 2 s); on Ctrl+C it says what it "
                  "tried");
    stationOptions.push_back(AddLineOptions(sub, common));
}

void AddServeOptions(CLI::App* sub, CommandLine& r, std::vector<CLI::Option*>& /*stationOptions*/) {
    sub->add_option("-c,--config", r.serveConfig, "the configuration file (INI; see the manual)")
        ->capture_default_str();
    sub->add_flag("--check", r.serveCheck,
                  "read and check the configuration, print what would be polled and published "
                  "and exit: 0 when it is good, 2 with every error as FILE:LINE (as the "
                  "systemd unit does before a start or a reload)");
}

void AddReadRegisterOptions(CLI::App* sub, CommandLine& r,
                            std::vector<CLI::Option*>& stationOptions) {
    CommonOptions& common = r.common;
    sub->add_option("ADDR", r.reg.address, "the first register: 33 or 0x21")->required();
    sub->add_option("COUNT", r.reg.count, "how many registers (1 to 125)");
    stationOptions.push_back(AddLineOptions(sub, common));
    AddFormat(sub, common);
}

void AddWriteRegisterOptions(CLI::App* sub, CommandLine& r,
                             std::vector<CLI::Option*>& stationOptions) {
    sub->add_option("ADDR", r.reg.address, "the register: 33 or 0x21")->required();
    sub->add_option("VALUE", r.reg.value, "0 to 65535, 0x0000 to 0xFFFF, or -32768 to -1")
        ->required();
    stationOptions.push_back(AddLineOptions(sub, r.common));
}

void AddBridgeOptions(CLI::App* sub, CommandLine& r,
                      std::vector<CLI::Option*>& /*stationOptions*/) {
    AddWhole(sub, "--com", r.bridge.com, 1, 255, "the port number to make (COM<N>)")->required();
    sub->add_option("GATEWAY", r.bridge.gateway, "tcp://HOST:PORT or rtu+tcp://HOST:PORT")
        ->required();
    sub->add_flag("-v,--verbose", r.common.verbose,
                  "also log every request dropped (gateway away, bad CRC) and every late "
                  "reply on standard error");
}

const SubcommandPart kSubcommands[] = {
    {"ports", "list the serial ports with their COM numbers", Command::Ports, false,
     AddPortsOptions},
    {"read", "read fields (default: all) as the console shows them", Command::Read, false,
     AddReadOptions},
    {"write", "write settings, each read back to verify", Command::Write, true, AddWriteOptions},
    {"scan", "find modules: ports x rates x parities x stations", Command::Scan, false,
     AddScanOptions},
    {"watch", "log temperature and humidity until stopped", Command::Watch, false, AddWatchOptions},
    {"save", "save a module's writable settings as a JSON profile", Command::Save, false,
     AddSaveOptions},
    {"apply", "write a JSON profile's settings to a module, verified", Command::Apply, true,
     AddApplyOptions},
    {"calibrate",
     "set the offsets so that the module reads what a reference instrument reads beside it",
     Command::Calibrate, true, AddCalibrateOptions},
    {"restart", "restart the module", Command::Restart, true, AddRestartOptions},
    {"reset-line",
     "reset the module's line to 9600 8N1, station 1 (accepted within 2 s of power-up); "
     "sent at -b/--parity/--stop-bits (default 9600 8N1)",
     Command::ResetLine, true, AddResetOptions},
    {"serve",
     "run as a service: poll the modules of the lines a configuration file names, serve "
     "their readings to Prometheus (/metrics) and publish them over MQTT with Home "
     "Assistant discovery; SIGHUP reads the file again, SIGTERM ends it",
     Command::Serve, false, AddServeOptions},
    {"read-register",
     "read COUNT (default 1, at most 125) holding registers from ADDR by number (function 03), "
     "one line per register: its number in hexadecimal and decimal, the value unsigned, in "
     "hexadecimal and signed. ADDR takes decimal or 0x hexadecimal. A register outside the "
     "module's map is refused by the module with an exception, which is named",
     Command::ReadRegister, false, AddReadRegisterOptions},
    {"write-register",
     "write VALUE to the holding register ADDR by number (function 06) and read it back; "
     "ADDR and VALUE take decimal or 0x hexadecimal, VALUE also -32768 to -1 (signed)",
     Command::WriteRegister, true, AddWriteRegisterOptions},
    {"bridge",
     "make COM<N> of the port directory a serial port that carries RTU frames to a Modbus "
     "gateway, for the console and the tool: tcp:// (Modbus TCP, translated to and from "
     "MBAP with transaction ids matched) or rtu+tcp:// (the frames as they are). While the "
     "gateway is away the port stays and requests get no reply; it connects again every "
     "second. SIGTERM or Ctrl+C ends it and removes COM<N>",
     Command::Bridge, false, AddBridgeOptions},
};

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
    tvm::Global::InitTables();
    CommandLine r;
    r.scanCommon.timeoutMs = 0;
    CommonOptions& common = r.common;

    CLI::App cli{
        "tvm84h: configure, find and log TVM84-H temperature and humidity modules over "
        "Modbus RTU.\nExit codes: 0 done, 1 other failure, 2 usage, 3 port missing, busy, "
        "not permitted or lost, 4 no reply, 5 bad CRC or exception reply, 6 verify "
        "mismatch, 130 scan stopped by Ctrl+C."};
    cli.require_subcommand(1);
    cli.set_version_flag("--version", "tvm84h " TVM84H_VERSION, "print the version and exit");
    cli.get_formatter()->column_width(32);

    // The subcommand is the first word that is not an option (the tool's own options, --help
    // and --version, take no value). Only its options are made when it names one: the parse
    // and its messages are the same, and a process that reads once does not build the
    // options of fourteen subcommands (a quarter of its own instructions). Otherwise (no
    // subcommand, a misspelt one) every subcommand gets its options, as the help lists them.
    const auto named = std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                                    [](const std::string& a) { return !a.starts_with('-'); });
    const bool known = named != args.end() &&
                       std::any_of(std::begin(kSubcommands), std::end(kSubcommands),
                                   [&](const SubcommandPart& p) { return *named == p.name; });
    std::vector<CLI::Option*> stationOptions;
    std::vector<std::pair<const SubcommandPart*, CLI::App*>> subcommands;
    for (const SubcommandPart& part : kSubcommands) {
        CLI::App* sub = cli.add_subcommand(part.name, part.help);
        if (!known || *named == part.name) {
            part.add(sub, r, stationOptions);
        }
        subcommands.emplace_back(&part, sub);
    }

    // After the subcommands, which would take it over.
    cli.footer(
        "Line options of read, write, read-register, write-register, calibrate, watch, save, "
        "apply, restart and reset-line: "
        "-p/--port, "
        "-b/--baud, --parity, --stop-bits, -s/--station, -t/--timeout, -r/--retries, "
        "--frame-gap, --echo, --no-echo, -v/--verbose.\n"
        "-f/--format text|csv|json: ports, read, read-register, scan, watch and apply only.\n"
        "Numbers are decimal (010 is ten), without hexadecimal, exponent, inf or NaN; stations, "
        "ports, rates, counts and milliseconds of timeout are whole numbers.\n"
        "A module behind an Ethernet gateway: -p tcp://HOST:PORT (Modbus TCP) or "
        "rtu+tcp://HOST:PORT (RTU over TCP), as in 'tvm84h scan -p tcp://192.168.1.20:502' "
        "then 'tvm84h read -p tcp://192.168.1.20:502 -s 17'; to make one a COM<n> of the "
        "console: tvm84h bridge --com 7 tcp://192.168.1.20:502.\n"
        "'tvm84h SUBCOMMAND --help' lists the options of a subcommand.");

    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    try {
        cli.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        const int code = cli.exit(e, out, err);
        r.exitCode = code == 0 ? 0 : static_cast<int>(Exit::Usage);
        return r;
    }
    for (const CLI::Option* o : stationOptions) {
        common.stationGiven = common.stationGiven || o->count() > 0;
    }
    if (common.stations.empty()) {
        common.stations = {common.station};
    }
    // A list only where each module is handled on its own: a write, a restart or a profile
    // (which sets one module's address) goes to one station.
    for (const auto& [partOf, sub] : subcommands) {
        const SubcommandPart& part = *partOf;
        if (!sub->parsed()) {
            continue;
        }
        r.command = part.command;
        if (part.command == Command::Watch) {
            r.watch.formatGiven = sub->get_option("--format")->count() > 0;
        }
        if (part.oneStation && common.stations.size() > 1) {
            err << "tvm84h " << part.name << ": one station only (--station " << common.station
                << ", not a list)"
                << (part.command == Command::Apply ? "; a profile sets one module's address" : "")
                << "\nRun with --help for more information.\n";
            r.command = Command::None;
            r.exitCode = static_cast<int>(Exit::Usage);
            return r;
        }
        // A gateway says that these do not apply.
        for (const char* name : {"--baud", "--rates", "--parity", "--stop-bits"}) {
            if (const CLI::Option* o = sub->get_option_no_throw(name); o && o->count() > 0) {
                (part.command == Command::Scan ? r.scanCommon : common)
                    .lineGiven.emplace_back(std::string_view(name) == "--baud" ? "-b" : name);
                if (part.command == Command::ResetLine && std::string_view(name) != "--rates") {
                    r.reset.lineGiven = true;
                    r.reset.baudGiven = r.reset.baudGiven || std::string_view(name) == "--baud";
                    r.reset.parityGiven =
                        r.reset.parityGiven || std::string_view(name) == "--parity";
                    r.reset.stopBitsGiven =
                        r.reset.stopBitsGiven || std::string_view(name) == "--stop-bits";
                }
            }
        }
    }
    return r;
}

}  // namespace tvm::cli
