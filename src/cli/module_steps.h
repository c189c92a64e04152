// The steps that several subcommands take with one module: naming its fields, writing
// settings with their echo and read-back, restarting it and checking where it comes back.
// Each prints what went wrong on standard error, naming the station its request asked.
#ifndef TVM_CLI_MODULE_STEPS_H
#define TVM_CLI_MODULE_STEPS_H

#include "cli_session.h"
#include "profile.h"
#include "registers.h"

#include <cstdint>
#include <string>

namespace tvm::cli {

std::string Name(const device::RegisterSpec& spec);
// "temp-offset, station" for settings[from, to); "none" when empty.
std::string FieldList(const Profile& settings, std::size_t from, std::size_t to);
// Every field a read can name.
std::string ReadableNames();

// Before a write on a line whose echo is not known yet: a read of the temperature teaches it
// (our own read request coming back can never be its reply), so that an adapter that only
// echoes, with no module behind it, never passes the write. The read's outcome; Ok also when
// nothing needed to be read.
Outcome LearnEcho(Session& session, std::uint8_t station);

struct WriteResult {
    Exit exit = Exit::Ok;
    std::uint8_t station = 0;  // where the module answers now (the address may have changed)
    int written = 0;
    bool needsRestart = false;
};

// Writes the settings in order, each echoed and (with verify) read back. Stops at the first
// failure and says which settings were written, which not, and which are unconfirmed.
//   - On a line whose echo is still unknown, the first write is preceded by a read of its
//     register, which teaches the line its echo: an adapter that only echoes, with no module
//     behind it, then never passes a write (its copy is the echo, and no answer follows).
//   - A write that draws no answer (nothing, or a garbled frame) is unknown, not failed: the
//     module may have taken it and answered late. Its register is read back once the line's
//     guard has passed: the value written means written ("temp-offset=1.5 written (the module
//     answered late; read back)"), another value means not written, and no answer to the
//     read either leaves it unconfirmed (exit as for the write's own failure).
WriteResult WriteSettings(Session& session, std::uint8_t station, const Profile& settings,
                          bool verify, bool perField);

// The restart command that reaches the module where it answers now.
std::string RestartCommand(const Session& session, std::uint8_t station);

struct RestartCheck {
    Exit exit = Exit::Ok;
    LineSettings line;  // where the module answers after the restart
};

// Restarts the module at station (its present address) and checks it (see the .cpp).
RestartCheck RestartAndCheck(Session& session, std::uint8_t station, const Profile& written,
                             bool verify);

// For a write of the module's rate: whether this port runs at the new rate. Ok when there is
// nothing to check, else Open's result with its message printed.
Exit CheckNewRate(const CommonOptions& common, const Profile& settings);

}  // namespace tvm::cli

#endif  // TVM_CLI_MODULE_STEPS_H
