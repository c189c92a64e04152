// The command line of tvm84h: its subcommands and their options, read into the values the
// subcommands take.
//
// Every number an option takes is read in the device's number grammar (values.h), as the
// window reads a typed value: decimal only, so "010" is ten; no hexadecimal (no option asks
// for a raw register value), exponent, "inf" or "NaN". Counts, stations, ports, rates, stop
// bits and milliseconds of timeout are whole numbers: a fraction is refused, not rounded,
// since an option names what to talk to or how often, and a rounded station would address a
// module nobody named. Times in seconds and the frame gap take fractions. An empty value, or
// one outside the grammar or the option's range, is a usage error that names the option.
#ifndef TVM_CLI_OPTIONS_H
#define TVM_CLI_OPTIONS_H

#include "commands.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tvm::cli {

enum class Command : std::uint8_t {
    None,  // nothing to run: exit with CommandLine::exitCode
    Ports,
    Read,
    Write,
    Scan,
    Watch,
    Save,
    Apply,
    Restart,
    ResetLine,
    Calibrate,
    Serve,
    Bridge,
    ReadRegister,
    WriteRegister,
};

struct CommandLine {
    Command command = Command::None;
    int exitCode = 0;          // with Command::None: 0 after --help, Exit::Usage after an error
    CommonOptions common;      // of every subcommand but scan
    CommonOptions scanCommon;  // scan's (timeout 0: the scan's own per rate)
    ReadArgs read;
    WriteArgs write;
    ScanArgs scan;
    WatchArgs watch;
    ProfileArgs save;
    ProfileArgs apply;
    ResetArgs reset;
    CalibrateArgs calibrate;
    BridgeArgs bridge;
    RegisterArgs reg;  // read-register, write-register
    std::string serveConfig = "/etc/tvm84h/serve.ini";  // serve --config
    bool serveCheck = false;                             // serve --check
};

// args[0] is the program's name. Help goes to out; a usage error goes to err with a line that
// points to --help.
CommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err);

}  // namespace tvm::cli

#endif  // TVM_CLI_OPTIONS_H
