// tvm84h: the TVM84-H module from the command line. See the README's tool section.
#include "commands.h"
#include "options.h"
#include "safe_file.h"
#include "service.h"

#include <QCoreApplication>

#include <iostream>
#include <string>
#include <vector>

using namespace tvm::cli;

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
            return line.serveCheck ? tvm::serve::CheckConfig(line.serveConfig, std::cout, std::cerr)
                                   : tvm::serve::RunService(line.serveConfig);
    }
    return static_cast<int>(Exit::Usage);
}
