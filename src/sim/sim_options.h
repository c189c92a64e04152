// The simulator's command line.
#ifndef TVM_SIM_SIM_OPTIONS_H
#define TVM_SIM_SIM_OPTIONS_H

#include "line_settings.h"
#include "module_defaults.h"
#include "module_model.h"
#include "module_server.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace tvm::sim {

struct SimOptions {
    QString portDir;  // empty: no link is published
    int com = 1;
    QString device;     // empty: serve a new pseudo-terminal
    QString tcp;        // not empty: serve TCP clients at this [HOST:]PORT (tcp_endpoint.h)
    bool mbap = false;  // with tcp: Modbus TCP instead of RTU frames over TCP
    QString stateFile;  // empty: settings live in memory only
    // Settings given on the command line; they override the state file (and are saved to it).
    std::optional<std::uint16_t> address;
    std::optional<std::uint16_t> baudCode;
    std::optional<std::uint16_t> parity;
    std::optional<std::uint16_t> stopBits;
    std::optional<std::uint16_t> randomId;
    std::optional<std::uint16_t> autoSendInterval;  // > 0 also switches automatic sending on
    std::optional<std::uint16_t> autoSendProtocol;
    // Several modules on the line, at these stations in this order (--stations); empty: one
    // module, at --address or where its state file says. Module k (from 0) reads k tenths of
    // a degree above the starting temperature and drifts with seed + k. Every module, without
    // --random-id or a state file, has the identifier RandomIdFor(seed, its station).
    std::vector<std::uint16_t> stations;
    SensorConfig sensor;
    ServerOptions server;
    bool verbose = false;
};

struct ParseResult {
    std::optional<SimOptions> options;  // nullopt: print text and exit
    QString text;                       // help text, or the error
    int exitCode = 0;                   // 0 after --help, 2 after an error
};

// args[0] is the program name. A random seed is drawn when --seed is not given.
ParseResult ParseOptions(const QStringList& args);

// "1, 2, 5-9": a station list as --stations reads it, ranges joined.
QString StationsText(const std::vector<std::uint16_t>& stations);

// settings with the command line's settings applied.
ModuleSettings ApplyOverrides(ModuleSettings settings, const SimOptions& options);

}  // namespace tvm::sim

#endif  // TVM_SIM_SIM_OPTIONS_H
