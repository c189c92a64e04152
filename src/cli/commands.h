// The subcommands of tvm84h. Each returns the program's exit code.
#ifndef TVM_CLI_COMMANDS_H
#define TVM_CLI_COMMANDS_H

#include "cli_session.h"

#include <optional>
#include <string>
#include <vector>

namespace tvm::cli {

struct ReadArgs {
    std::vector<std::string> fields;  // empty: every readable register
    int repeat = 1;
};
struct WriteArgs {
    std::vector<std::string> assignments;  // FIELD=VALUE
    bool noVerify = false;
    bool force = false;    // write a baud rate this port cannot run
    bool restart = false;  // restart afterwards when a setting needs it, and check the module
};
struct ResetArgs {
    bool wait = false;
    bool lineGiven = false;  // -b, --parity or --stop-bits was on the command line
    double probeIntervalS = 0.2;
};
struct ProfileArgs {
    std::string file;
    bool noVerify = false;
    bool repeat = false;
    bool restart = false;
    bool withOffsets = false;  // save: the module's own calibration too
    std::string record;        // apply -o: a record of each module configured, appended
};
struct CalibrateArgs {
    std::optional<double> temperature;  // the reference's reading, degrees Celsius
    std::optional<double> humidity;     // the reference's reading, percent RH
    int reads = 3;                      // readings of the module averaged
};
struct WatchArgs {
    double intervalS = 1.0;
    double durationS = 0;  // 0: no limit
    long count = 0;        // 0: no limit
    std::string output;
};
struct ScanArgs {
    std::string port;   // a gateway (tcp://, rtu+tcp://): stations only, RunNetworkScan
    std::string ports;  // empty: every port the map knows
    std::vector<std::int32_t> rates;
    std::vector<std::string> parities;
    std::vector<int> stopBits;
    std::string stations;  // "0", "1-247", "1,5,17"
};

Exit RunRead(const CommonOptions& common, const ReadArgs& args);
Exit RunWrite(const CommonOptions& common, const WriteArgs& args);
Exit RunRestart(const CommonOptions& common);
Exit RunCalibrate(const CommonOptions& common, const CalibrateArgs& args);
Exit RunResetLine(const CommonOptions& common, const ResetArgs& args);
Exit RunSave(const CommonOptions& common, const ProfileArgs& args);
Exit RunApply(const CommonOptions& common, const ProfileArgs& args);
Exit RunWatch(const CommonOptions& common, const WatchArgs& args);
Exit RunScan(const CommonOptions& common, const ScanArgs& args);
// scan -p tcp://... or rtu+tcp://...: the stations behind one gateway (cmd_scan_net.cpp).
Exit RunNetworkScan(const CommonOptions& common, const ScanArgs& args);
Exit RunPorts(const CommonOptions& common);

}  // namespace tvm::cli

#endif  // TVM_CLI_COMMANDS_H
