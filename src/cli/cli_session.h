// What every subcommand of tvm84h shares: the common options, the open port with its Modbus
// master, the one-line error messages with their exit codes, and the output formats.
#ifndef TVM_CLI_SESSION_H
#define TVM_CLI_SESSION_H

#include "master_names.h"
#include "reading.h"
#include "registers.h"
#include "values.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::cli {

// The program's exit codes.
enum class Exit : int {
    Ok = 0,
    Failure = 1,        // anything else (a file that cannot be written)
    Usage = 2,          // the command line or a profile is wrong; nothing was sent
    Port = 3,           // the port is missing, busy, not permitted, or went away
    NoReply = 4,        // no reply: rate, parity, station or wiring
    Protocol = 5,       // a garbled reply (CRC) or an exception reply
    Verify = 6,         // a written value did not read back
    Interrupted = 130,  // a scan stopped by Ctrl+C before its end (what it found is printed)
};

enum class Format : std::uint8_t { Text, Csv, Json };
std::optional<Format> ParseFormat(std::string_view text);

struct CommonOptions {
    std::string port;  // empty: the only port the map knows
    std::int32_t baud = 9600;
    std::string parity = "none";
    int stopBits = 1;
    int station = 0;            // the first of stations
    std::vector<int> stations;  // --station as a list ("1,2,5-9"; read, watch, save); {station}
    bool stationGiven = false;  // --station was on the command line
    // Line options on the command line ("-b", "--parity", "--stop-bits"): a network port says
    // that they do not apply.
    std::vector<std::string> lineGiven;
    int timeoutMs = 0;  // 0: from the line (master::kTimeoutFromLine)
    int retries = 1;
    double frameGapMs = -1;  // < 0: t3.5 of the line
    bool echo = false;       // --echo: the adapter returns every request
    bool noEcho = false;     // --no-echo: it never does (neither: learned)
    std::string format = "text";
    bool verbose = false;

    LineSettings Line() const;
    // The master's options: the port, the line, times in microseconds, the echo, and with
    // --verbose the frame log on standard error.
    master::SessionOptions Master() const;
    device::EchoMode Echo() const {
        return echo     ? device::EchoMode::On
               : noEcho ? device::EchoMode::Off
                        : device::EchoMode::Auto;
    }
    Format OutputFormat() const { return ParseFormat(format).value_or(Format::Text); }
};

// "tvm84h: <message>" on standard error.
void Error(const std::string& message);
// A plain line on standard error (frame logs, progress, prompts).
void Note(const std::string& message);

// The master session of a subcommand: the port and its Modbus master (master::Session) with
// the command line's options, its messages on standard error and its exit codes.
class Session : public master::Session {
public:
    explicit Session(const CommonOptions& options);

    const CommonOptions& Options() const { return options_; }

    // Opens the port at the common line settings. On failure prints why (unless quiet) and
    // returns Port (or Usage for a port text that names no port or a rate it cannot run at).
    // After a quiet failure with Port, Reopen() keeps trying. A network port named with line
    // options says once that they do not apply.
    Exit Open(bool quiet = false);
    // As master::Session::SetLine; the messages name the new settings.
    int SetLine(const LineSettings& line);
    // The station the messages name, after the module's address changed.
    void SetStation(int station) { options_.station = station; }

    // Prints the failure of an outcome as one line (what stands for the request: "read of
    // temperature"), naming the station the request asked, and returns its exit code.
    Exit Report(const Outcome& outcome, const std::string& what);
    // Refuses a write to station 0 that the command line did not ask for explicitly.
    bool BroadcastWriteAllowed() const;

private:
    CommonOptions options_;
};

// Says once per run on standard error that the line options given do not apply to url:
//   "tvm84h: -b and --parity do not apply to tcp://10.0.0.7:502: the gateway sets the line"
// Nothing when given is empty.
void NoteNetworkLine(const std::vector<std::string>& given, const std::string& url);

Exit ExitFor(Status status);

// Output helpers.
using device::CsvField;
using device::JsonString;
// The value as a JSON literal (device::Value::json): numbers as numbers, tenths with one
// decimal, a sensor error as null.
std::string JsonValue(const device::Value& value);
// Local time with its offset, milliseconds: "2024-05-01T21:14:03.250+02:00".
std::string LocalTimestamp();
// True when the stream is a terminal.
bool IsTerminal(std::FILE* stream);

}  // namespace tvm::cli

#endif  // TVM_CLI_SESSION_H
