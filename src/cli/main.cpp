// tvm84h: the TVM84-H module from the command line. See the README's tool section.
#include "commands.h"
#include "global.h"
#include "registers.h"
#include "scan.h"
#include "values.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>

#include <string>
#include <vector>

using namespace tvm::cli;

namespace {

std::vector<std::int32_t> SettableRates() {
    std::vector<std::int32_t> rates;
    for (const auto& row : tvm::Global::BaudCodeTable()) {
        rates.push_back(row.rate);
    }
    return rates;
}

std::string FieldHelp(bool writableOnly) {
    std::string text;
    for (const tvm::device::RegisterSpec& spec : tvm::device::Registers()) {
        if (spec.access == tvm::device::Access::Command ||
            (writableOnly && spec.access != tvm::device::Access::ReadWrite)) {
            continue;
        }
        text += "\n  " + std::string(spec.name) + ": " + std::string(spec.title);
        if (spec.access == tvm::device::Access::ReadWrite) {
            text += " (" + tvm::device::DescribeRange(spec) +
                    (spec.unit.empty() ? "" : " " + std::string(spec.unit)) +
                    (spec.afterRestart ? "; after a restart" : "") + ")";
        }
    }
    return text;
}

// The line and station options of a subcommand that talks to one module.
CLI::Option* AddLineOptions(CLI::App* sub, CommonOptions& o,
                            const std::vector<std::int32_t>& rates) {
    sub->add_option("-p,--port", o.port,
                    "COMn as numbered by the port map (see 'tvm84h ports') or a device path; "
                    "default: the only port there is");
    sub->add_option("-b,--baud", o.baud, "PC-side rate in bit/s")
        ->check(CLI::IsMember(rates))
        ->capture_default_str();
    sub->add_option("--parity", o.parity, "none, odd or even")
        ->check(CLI::IsMember({"none", "odd", "even"}, CLI::ignore_case))
        ->capture_default_str();
    sub->add_option("--stop-bits", o.stopBits, "1 or 2")
        ->check(CLI::IsMember({1, 2}))
        ->capture_default_str();
    CLI::Option* station =
        sub->add_option("-s,--station", o.station,
                        "station address; 0 reaches every module on the line and writing to it "
                        "needs --station 0 given")
            ->check(CLI::Range(0, 247))
            ->capture_default_str();
    sub->add_option("-t,--timeout", o.timeoutMs,
                    "ms to wait for a reply once the request has left (the reply's own wire time "
                    "comes on top)")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();
    sub->add_option("-r,--retries", o.retries, "further attempts after no reply or a garbled one")
        ->check(CLI::Range(0, 10))
        ->capture_default_str();
    sub->add_option("--frame-gap", o.frameGapMs,
                    "ms of quiet line before each request (default: 3.5 characters, at least "
                    "1.75 ms; 0 sends at once)")
        ->check(CLI::Range(0.0, 1000.0));
    CLI::Option* echo = sub->add_flag("--echo", o.echo,
                                      "the adapter returns every request before the reply (no "
                                      "echo suppression); default: learned from the first read");
    sub->add_flag("--no-echo", o.noEcho, "the adapter returns nothing of what it sends")
        ->excludes(echo);
    sub->add_flag("-v,--verbose", o.verbose,
                  "log every frame on standard error (sending:/receive:)");
    return station;
}

void AddFormat(CLI::App* sub, CommonOptions& o) {
    sub->add_option("-f,--format", o.format, "text, csv or json")
        ->check(CLI::IsMember({"text", "csv", "json"}))
        ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tvm84h"));
    tvm::Global::InitTables();
    InstallStopSignals();
    const std::vector<std::int32_t> rates = SettableRates();

    CLI::App cli{
        "tvm84h: configure, find and log TVM84-H temperature and humidity modules over "
        "Modbus RTU.\nExit codes: 0 done, 1 other failure, 2 usage, 3 port missing, busy, "
        "not permitted or lost, 4 no reply, 5 bad CRC or exception reply, 6 verify "
        "mismatch."};
    cli.require_subcommand(1);
    cli.get_formatter()->column_width(32);

    CommonOptions common;
    std::vector<CLI::Option*> stationOptions;

    CLI::App* ports = cli.add_subcommand("ports", "list the serial ports with their COM numbers");
    AddFormat(ports, common);

    ReadArgs readArgs;
    CLI::App* read =
        cli.add_subcommand("read", "read fields (default: all) as the console shows them");
    read->add_option("fields", readArgs.fields, "fields to read:" + FieldHelp(false));
    read->add_option("--repeat", readArgs.repeat, "read them this many times in a row")
        ->check(CLI::Range(1, 100000000));
    stationOptions.push_back(AddLineOptions(read, common, rates));
    AddFormat(read, common);

    WriteArgs writeArgs;
    CLI::App* write = cli.add_subcommand("write", "write settings, each read back to verify");
    write
        ->add_option("settings", writeArgs.assignments,
                     "FIELD=VALUE ..., fields:" + FieldHelp(true))
        ->required();
    write->add_flag("--no-verify", writeArgs.noVerify, "do not read the values back");
    stationOptions.push_back(AddLineOptions(write, common, rates));

    ScanArgs scanArgs;
    CommonOptions scanCommon;
    scanCommon.timeoutMs = 0;
    CLI::App* scan =
        cli.add_subcommand("scan", "find modules: ports x rates x parities x stations");
    scan->add_option("--ports", scanArgs.ports,
                     "ports such as 1-16 or COM1,COM3 (default: all the map knows)");
    scan->add_option("--rates", scanArgs.rates, "rates to try (default: the module's, 9600 first)")
        ->delimiter(',');
    scan->add_option("--parity", scanArgs.parities, "parities to try (default: none,even,odd)")
        ->delimiter(',');
    scan->add_option("--stop-bits", scanArgs.stopBits,
                     "stop bits to try (default: 1; a receiver at 1 takes frames sent with 2)")
        ->delimiter(',')
        ->check(CLI::IsMember({1, 2}));
    scan->add_option("--stations", scanArgs.stations,
                     "stations to ask (default: 0, which every module answers; 1-247 walks a "
                     "shared line)");
    scan->add_option("-t,--timeout", scanCommon.timeoutMs,
                     "ms per probe (default: t3.5 + " + std::to_string(Scan::kAllowanceMs) +
                         " ms at each rate)")
        ->check(CLI::Range(1, 60000));
    CLI::Option* scanEcho =
        scan->add_flag("--echo", scanCommon.echo, "the adapter returns every request");
    scan->add_flag("--no-echo", scanCommon.noEcho, "the adapter returns nothing it sends")
        ->excludes(scanEcho);
    scan->add_flag("-v,--verbose", scanCommon.verbose, "log every frame on standard error");
    AddFormat(scan, scanCommon);

    WatchArgs watchArgs;
    CLI::App* watch = cli.add_subcommand("watch", "log temperature and humidity until stopped");
    watch
        ->add_option("-i,--interval", watchArgs.intervalS,
                     "seconds from one row to the next (0: as fast as the line goes)")
        ->check(CLI::Range(0.0, 86400.0))
        ->capture_default_str();
    watch->add_option("-d,--duration", watchArgs.durationS, "stop after this many seconds")
        ->check(CLI::PositiveNumber);
    watch->add_option("-n,--count", watchArgs.count, "stop after this many rows")
        ->check(CLI::PositiveNumber);
    watch->add_option("-o,--output", watchArgs.output, "also write the rows to this file");
    stationOptions.push_back(AddLineOptions(watch, common, rates));
    AddFormat(watch, common);

    ProfileArgs saveArgs;
    CLI::App* save =
        cli.add_subcommand("save", "save a module's writable settings as a JSON profile");
    save->add_option("file", saveArgs.file, "profile to write")->required();
    stationOptions.push_back(AddLineOptions(save, common, rates));

    ProfileArgs applyArgs;
    CLI::App* apply =
        cli.add_subcommand("apply", "write a JSON profile's settings to a module, verified");
    apply->add_option("file", applyArgs.file, "profile to read")
        ->required()
        ->check(CLI::ExistingFile);
    apply->add_flag("--no-verify", applyArgs.noVerify, "do not read the values back");
    apply->add_flag("--restart", applyArgs.restart,
                    "restart the module afterwards when line settings changed");
    apply->add_flag("--repeat", applyArgs.repeat,
                    "production line: wait for each next module (it answers, or Enter), apply, "
                    "print PASS/FAIL, until Ctrl+C");
    stationOptions.push_back(AddLineOptions(apply, common, rates));

    CLI::App* restart = cli.add_subcommand("restart", "restart the module");
    stationOptions.push_back(AddLineOptions(restart, common, rates));

    ResetArgs resetArgs;
    CLI::App* reset = cli.add_subcommand(
        "reset-line",
        "reset the module's line to 9600 8N1, station 1 (accepted within 2 s of power-up)");
    reset->add_flag("-w,--wait", resetArgs.wait,
                    "probe until the module answers (power it up meanwhile), then reset at once");
    stationOptions.push_back(AddLineOptions(reset, common, rates));

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = cli.exit(e);
        return code == 0 ? 0 : static_cast<int>(Exit::Usage);
    }
    for (const CLI::Option* o : stationOptions) {
        common.stationGiven = common.stationGiven || o->count() > 0;
    }

    Exit result = Exit::Usage;
    if (*ports) {
        result = RunPorts(common);
    } else if (*read) {
        result = RunRead(common, readArgs);
    } else if (*write) {
        result = RunWrite(common, writeArgs);
    } else if (*scan) {
        result = RunScan(scanCommon, scanArgs);
    } else if (*watch) {
        result = RunWatch(common, watchArgs);
    } else if (*save) {
        result = RunSave(common, saveArgs);
    } else if (*apply) {
        result = RunApply(common, applyArgs);
    } else if (*restart) {
        result = RunRestart(common);
    } else if (*reset) {
        result = RunResetLine(common, resetArgs);
    }
    return static_cast<int>(result);
}
