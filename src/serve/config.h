// The configuration of tvm84h serve: an INI file that an administrator edits by hand.
//
//   # comment (a line starting with '#' or ';'); " ;" or " #" after a value starts a comment
//   [mqtt]                 optional; without it nothing is published
//   host = 127.0.0.1       port = 1883   prefix = tvm84h   discovery_prefix = homeassistant
//   username = NAME        password_file = PATH (the first line of the file)
//   tls = on|off           ca_file = PATH (with tls = on; default: the system's authorities)
//   client_id = NAME       keepalive = 30 (seconds)
//   [prometheus]           optional; listen = HOST:PORT (default 127.0.0.1:9184) or off;
//                          port 0 takes any free port (the log names it)
//   [line.NAME]            one or more; NAME and module names: letters, digits, '-' and '_'
//   port = COM3 | /dev/ttyUSB0 | tcp://HOST:PORT | rtu+tcp://HOST:PORT     required
//   baud = 9600   parity = none|odd|even   stop_bits = 1|2
//   interval = 10 (seconds from one round to the next, 0 to 86400; 0: as fast as the line goes)
//   timeout = ms per request, 1 to 10000 (default: from the line, as the tool's without -t)
//   retries = 1 (0 to 3)
//   module.STATION = NAME[, PLACE]                                           at least one
//
// Numbers are read in the device's grammar (values.h): decimal, no exponent, inf or NaN;
// whole numbers where the key counts or names something. Every error is "FILE:LINE: what"
// ("FILE: what" for the file as a whole). Standard C++ only, so the reader can be fuzzed.
#ifndef TVM_SERVE_CONFIG_H
#define TVM_SERVE_CONFIG_H

#include "serial_settings.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::serve {

struct ModuleConfig {
    int station = 1;  // 1 to 247
    std::string name;
    std::string place;  // free text; may be empty
    int sourceLine = 0;

    bool operator==(const ModuleConfig&) const = default;
};

// What one line can need: the longest reply at 1200 bit/s takes 2.4 s, and a gateway's own
// wait adds to it. The longest read, 4 tries of 10 s, stays well under systemd's 90 s stop
// timeout, and a stop or a reload gives up a read under way anyway.
inline constexpr int kMaxTimeoutMs = 10'000;
inline constexpr int kMaxRetries = 3;

// The timeout a line plans with where a bound is needed (Home Assistant's expire_after): the
// one configured or, where it comes from the line, 500 ms, several times what a module that
// is there needs at any rate.
inline constexpr int kPlanningTimeoutMs = 500;

struct LineConfig {
    std::string name;
    std::string port;
    device::LineSettings line;
    double intervalS = 10;
    int timeoutMs = 0;  // 0: from the line (master::kTimeoutFromLine)
    int retries = 1;
    std::vector<ModuleConfig> modules;  // in the order of the file
    int sourceLine = 0;                 // of the [line.NAME] header
    int portLine = 0;                   // of the port key

    bool operator==(const LineConfig&) const = default;
};

inline int PlanningTimeoutMs(const LineConfig& line) {
    return line.timeoutMs > 0 ? line.timeoutMs : kPlanningTimeoutMs;
}

struct MqttConfig {
    bool enabled = false;  // an [mqtt] section is present
    std::string host = "127.0.0.1";
    int port = 1883;
    std::string prefix = "tvm84h";
    std::string discoveryPrefix = "homeassistant";
    std::string clientId;  // empty: tvm84h-<host name>-<pid>
    std::string username;
    std::string passwordFile;
    bool tls = false;
    std::string caFile;
    int keepaliveS = 30;
    std::map<std::string, int> keyLines;  // key -> its line in the file; "" -> the header's

    bool operator==(const MqttConfig&) const = default;
};

struct PrometheusConfig {
    bool enabled = true;
    std::string host = "127.0.0.1";
    int port = 9184;
    int sourceLine = 0;  // of the listen key

    bool operator==(const PrometheusConfig&) const = default;
};

struct Config {
    MqttConfig mqtt;
    PrometheusConfig prometheus;
    std::vector<LineConfig> lines;

    bool operator==(const Config&) const = default;
};

struct ConfigResult {
    std::optional<Config> config;     // only without errors
    std::vector<std::string> errors;  // "FILE:LINE: what", in the order of the file
    // As far as the file could be read, errors or not: the checks made outside this reader
    // (ports, addresses, the files it names) run on it too, so one run reports every error.
    // A key with an error keeps its default; a line without a port has an empty one.
    Config partial;
};

// The line of "FILE:LINE: what" (fileName as given to ParseConfig); 0 for "FILE: what".
int ErrorLine(std::string_view error, const std::string& fileName);
// Merges more errors (of the same file) into the list in the order of the file.
void MergeErrors(std::vector<std::string>& errors, std::vector<std::string> more,
                 const std::string& fileName);

// Reads the text of a configuration; fileName only names it in the messages.
ConfigResult ParseConfig(std::string_view text, const std::string& fileName);
// Reads the file (at most kMaxConfigBytes) and parses it.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;
ConfigResult LoadConfig(const std::string& path);

// The bytes of a file the service names, read only when it is a regular file of at most
// maxBytes: a FIFO, a device (/dev/zero), a socket or a directory is refused unread, and the
// open never waits (O_NONBLOCK), so no such file can hold the service up at start or on a
// reload. nullopt with *why: "not a regular file", "larger than N bytes", "cannot be read
// (<the system's words>)".
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* why);
// The first line of a password file (a CR before its newline dropped), of at most
// kMaxPasswordFileBytes; nullopt with *why as ReadRegularFile's, or "is empty".
inline constexpr std::size_t kMaxPasswordFileBytes = 4096;
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string* why);
// A certificate authorities' file: Debian's whole bundle is about 220 kB.
inline constexpr std::size_t kMaxCaFileBytes = 4 << 20;

// Letters, digits, '-' and '_', 1 to 64 characters: fit for a topic level, a label value and
// an identifier.
bool IsPlainName(std::string_view name);

}  // namespace tvm::serve

#endif  // TVM_SERVE_CONFIG_H
