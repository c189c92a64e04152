// tvm84h-serve: what `tvm84h serve` runs (see RunServeProgram in main.cpp). It reads the same
// command line, so `tvm84h serve --config FILE` and `tvm84h-serve serve --config FILE` are one.
#include "event_waiter.h"
#include "options.h"
#include "safe_file.h"
#include "service.h"

#include <QCoreApplication>

#include <iostream>
#include <string>
#include <vector>

using namespace tvm::cli;

int main(int argc, char** argv) {
    tvm::files::IgnoreFileSizeSignal();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tvm84h"));
    tvm::master::InstallStopSignals();

    const CommandLine line =
        ParseCommandLine(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
    if (line.command == Command::None) {
        return line.exitCode;
    }
    if (line.command != Command::Serve) {
        std::cerr << "tvm84h-serve runs the service only: tvm84h serve [--config FILE] [--check]\n";
        return 2;
    }
    return line.serveCheck ? tvm::serve::CheckConfig(line.serveConfig, std::cout, std::cerr)
                           : tvm::serve::RunService(line.serveConfig);
}
