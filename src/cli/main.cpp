// tvm84h: the TVM84-H module from the command line. See the README's tool section.
#include "commands.h"
#include "options.h"
#include "safe_file.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

using namespace tvm::cli;

namespace {

// `tvm84h serve` is the program tvm84h-serve, so that the tool's other subcommands start
// without the service's libraries (HTTP server, MQTT, TLS, Prometheus): a one-read process
// spends most of its CPU loading and relocating libraries. The program is looked for beside
// this one's own file only (installed: TVM_SERVE_FROM_BINDIR, relative to the tool's
// directory; in the build tree: the same directory), never on PATH. It gets the same
// arguments and parses them with the same command line; exec keeps the process id, so a
// service manager sees no difference.
int RunServeProgram(char** argv) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::cerr << "tvm84h serve: cannot find this program's own file (/proc/self/exe: "
                  << ec.message() << ")\n";
        return static_cast<int>(Exit::Failure);
    }
    const std::filesystem::path dir = self.parent_path();
    const std::filesystem::path candidates[] = {
        (dir / TVM_SERVE_FROM_BINDIR).lexically_normal(),
        dir / "tvm84h-serve",
    };
    for (const std::filesystem::path& program : candidates) {
        if (::access(program.c_str(), X_OK) == 0) {
            ::execv(program.c_str(), argv);
            std::cerr << "tvm84h serve: cannot run " << program.string() << ": "
                      << std::strerror(errno) << "\n";
            return static_cast<int>(Exit::Failure);
        }
    }
    std::cerr << "tvm84h serve: the service program is missing (looked for "
              << candidates[0].string() << " and " << candidates[1].string()
              << "); reinstall the tvm84h package\n";
    return static_cast<int>(Exit::Failure);
}

}  // namespace

int main(int argc, char** argv) {
    tvm::files::IgnoreFileSizeSignal();  // a write past ulimit -f is reported, not fatal
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tvm84h"));
    InstallStopSignals();

    const CommandLine line =
        ParseCommandLine(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
    switch (line.command) {
        case Command::None:
            return line.exitCode;
        case Command::Ports:
            return static_cast<int>(RunPorts(line.common));
        case Command::Read:
            return static_cast<int>(RunRead(line.common, line.read));
        case Command::Write:
            return static_cast<int>(RunWrite(line.common, line.write));
        case Command::Scan:
            return static_cast<int>(RunScan(line.scanCommon, line.scan));
        case Command::Watch:
            return static_cast<int>(RunWatch(line.common, line.watch));
        case Command::Save:
            return static_cast<int>(RunSave(line.common, line.save));
        case Command::Apply:
            return static_cast<int>(RunApply(line.common, line.apply));
        case Command::Restart:
            return static_cast<int>(RunRestart(line.common));
        case Command::ResetLine:
            return static_cast<int>(RunResetLine(line.common, line.reset));
        case Command::Calibrate:
            return static_cast<int>(RunCalibrate(line.common, line.calibrate));
        case Command::ReadRegister:
            return static_cast<int>(RunReadRegister(line.common, line.reg));
        case Command::WriteRegister:
            return static_cast<int>(RunWriteRegister(line.common, line.reg));
        case Command::Bridge:
            return static_cast<int>(RunBridge(line.common, line.bridge));
        case Command::Serve:
            return RunServeProgram(argv);
    }
    return static_cast<int>(Exit::Usage);
}
