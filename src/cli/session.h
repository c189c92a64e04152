// What every subcommand of tvm84h shares: the common options, the open port with its Modbus
// master, the one-line error messages with their exit codes, and the output formats.
#ifndef TVM_CLI_SESSION_H
#define TVM_CLI_SESSION_H

#include "event_waiter.h"
#include "line.h"
#include "port_access.h"
#include "registers.h"
#include "transaction.h"
#include "values.h"

#include <cstdint>
#include <cstdio>
#include <functional>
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
    int timeoutMs = 500;
    int retries = 1;
    double frameGapMs = -1;  // < 0: t3.5 of the line
    bool echo = false;       // --echo: the adapter returns every request
    bool noEcho = false;     // --no-echo: it never does (neither: learned)
    std::string format = "text";
    bool verbose = false;

    LineSettings Line() const;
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

class Session {
public:
    explicit Session(const CommonOptions& options);
    ~Session();

    const CommonOptions& Options() const { return options_; }
    EventWaiter& Waiter() { return waiter_; }
    QString Label() const;

    // Opens the port at the common line settings. On failure prints why (unless quiet) and
    // returns Port (or Usage for a port text that names no port or a rate it cannot run at).
    // After a quiet failure with Port, Reopen() keeps trying.
    Exit Open(bool quiet = false);
    bool IsOpen() const { return open_; }
    // Why the last Open failed, in its message's words (also after a quiet failure); empty
    // after a successful one.
    const std::string& LastProblem() const { return lastProblem_; }
    // After a lost port: tries once to open it again, silently. True when open.
    bool Reopen();
    void Close();
    // Moves the session to other line settings: the open port is set to them at once, a
    // closed one opens at them (Reopen), and the messages name them. kSioOk, or ApplyLine's
    // result: for settings the port refuses it stays open at its former ones, after any other
    // failure it is closed (IsOpen; Reopen tries again).
    int SetLine(const LineSettings& line);
    // The station the messages name, after the module's address changed.
    void SetStation(int station) { options_.station = station; }
    // Lifts the guard of a request given up (transaction.h): the next request goes out after
    // the usual t3.5. Only for a caller that confirms whatever answers it by a further read.
    void DropLateGuard();

    // Transactions under way end at once (given up, NoReply) when giveUp() says so.
    void SetGiveUp(std::function<bool()> giveUp) { giveUp_ = std::move(giveUp); }

    Outcome Read(std::uint8_t station, std::uint16_t reg);
    Outcome Write(std::uint8_t station, std::uint16_t reg, std::uint16_t value);
    Outcome Do(const device::Request& request, const ExchangeOptions& exchange);
    ExchangeOptions DefaultExchange() const;
    // A lost port is closed (Reopen brings it back).
    void Notice(const Outcome& outcome);

    // Prints the failure of an outcome as one line (what stands for the request: "read of
    // temperature") and returns its exit code.
    Exit Report(const Outcome& outcome, const std::string& what);
    // Refuses a write to station 0 that the command line did not ask for explicitly.
    bool BroadcastWriteAllowed() const;

    // Wait until untilUs, ending early on Ctrl+C.
    void Pause(std::int64_t untilUs);

private:
    int OpenLink();

    CommonOptions options_;
    EventWaiter waiter_;
    std::unique_ptr<PortAccess> access_;
    std::unique_ptr<Link> link_;
    bool open_ = false;
    std::string lastProblem_;
    std::function<bool()> giveUp_;
};

Exit ExitFor(Status status);

// Output helpers.
std::string JsonString(std::string_view text);
std::string CsvField(std::string_view text);
// The value as a JSON literal (device::Value::json): numbers as numbers, tenths with one
// decimal, a sensor error as null.
std::string JsonValue(const device::Value& value);
// Local time with its offset, milliseconds: "2024-05-01T21:14:03.250+02:00".
std::string LocalTimestamp();
// True when the stream is a terminal.
bool IsTerminal(std::FILE* stream);

}  // namespace tvm::cli

#endif  // TVM_CLI_SESSION_H
