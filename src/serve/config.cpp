/*
 * Parses an INI-like configuration into a Config. ReadRegularFile loads the file within a size
 * limit, Reader::Split cuts the text into known sections of key/value entries, and Reader::Mqtt,
 * Prometheus and Line turn each section's entries into config fields. Every fault goes through
 * Reader::Fail with its line number and parsing carries on, so one run reports as many errors as
 * it can. ParseConfig then checks rules that span sections, such as one port claimed by two lines
 * or no line at all. It hands back the full config only when no error was recorded, and the
 * partial config always.
 */
#include "config.h"

#include "values.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tvm::serve {
namespace {

// The rates a port can be asked for (tvm::master::kMinRate to kMaxRate).
constexpr std::int64_t kMinBaud = 50;
// kMinBaud and kMaxBaud bound the baud key of a [line.NAME] section; a value outside them is an
// error.
constexpr std::int64_t kMaxBaud = 4'000'000;
// Past this many, the rest of the errors are counted, not listed.
constexpr std::size_t kMaxErrors = 50;
// User text quoted in a message is cut to this many characters.
constexpr std::size_t kQuoteChars = 60;

// Newlines are not blanks here, since Split has already cut the text at '\n'. A trailing '\r' from
// a CRLF file is removed.
std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Bytes below 0x20 become '?' so that a message stays on one line. Bytes from 0x80 up pass
// through, because the comparison is on the unsigned value. A 70-character value shows its first
// 60 characters followed by "...'".
std::string Quote(std::string_view s) {
    std::string out = "'";
    for (const char c : s.substr(0, kQuoteChars)) {
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
    return out + (s.size() > kQuoteChars ? "...'" : "'");
}

// The value with a trailing comment (';' or '#' after a blank) taken off.
std::string_view StripComment(std::string_view value) {
    // The scan starts at index 1 and needs a blank before the mark. "9600 ; fast" gives "9600",
    // while "a;b" and a value that opens with '#' stay whole.
    for (std::size_t i = 1; i < value.size(); ++i) {
        if ((value[i] == ';' || value[i] == '#') && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
            return Trim(value.substr(0, i));
        }
    }
    return Trim(value);
}

struct Entry {
    std::string key;
    std::string value;
    int line = 0;
};

struct Section {
    std::string name;
    int line = 0;
    std::vector<Entry> entries;
};

class Reader {
public:
    explicit Reader(const std::string& fileName) : file_(fileName) {}

    // A line of 0 or below means the fault belongs to the whole file: it gets no line prefix and
    // sorts as INT_MAX, after every numbered error.
    void Fail(int line, const std::string& what) {
        errors_.push_back(
            {line > 0 ? line : std::numeric_limits<int>::max(),
             line > 0 ? file_ + ":" + std::to_string(line) + ": " + what : file_ + ": " + what});
    }

    // In the order of the file, the file's own last; past kMaxErrors only counted.
    std::vector<std::string> TakeErrors() {
        // The sort is stable, so errors on the same line keep the order in which they were found.
        std::stable_sort(errors_.begin(), errors_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> out;
        for (std::size_t i = 0; i < errors_.size() && i < kMaxErrors; ++i) {
            out.push_back(std::move(errors_[i].second));
        }
        // With 53 errors, the first 50 are listed and one more entry reads "3 more error(s)".
        if (errors_.size() > kMaxErrors) {
            out.push_back(file_ + ": " + std::to_string(errors_.size() - kMaxErrors) +
                          " more error(s)");
        }
        errors_.clear();
        return out;
    }
    bool Failed() const { return !errors_.empty(); }

    std::vector<Section> Split(std::string_view text);

    std::optional<std::int64_t> Whole(const Entry& e, std::int64_t lo, std::int64_t hi) {
        const auto v = device::ReadWhole(e.value, lo, hi);
        if (!v) {
            Fail(e.line, e.key + ": " + Quote(e.value) + " is not a whole number from " +
                             std::to_string(lo) + " to " + std::to_string(hi));
        }
        return v;
    }
    std::optional<double> Number(const Entry& e, double lo, double hi, const std::string& range) {
        const auto v = device::ReadNumberWithin(e.value, lo, hi);
        if (!v) {
            Fail(e.line, e.key + ": " + Quote(e.value) + " is not a number from " + range);
        }
        return v;
    }
    bool NonEmpty(const Entry& e) {
        if (e.value.empty()) {
            Fail(e.line, e.key + ": no value");
            return false;
        }
        return true;
    }
    std::optional<bool> OnOff(const Entry& e) {
        if (e.value == "on") {
            return true;
        }
        if (e.value == "off") {
            return false;
        }
        Fail(e.line, e.key + ": " + Quote(e.value) + " is neither on nor off");
        return std::nullopt;
    }
    // NonEmpty runs first, so front() and back() below always have a character to look at.
    bool TopicLevel(const Entry& e) {
        if (!NonEmpty(e)) {
            return false;
        }
        const std::string& v = e.value;
        if (v.find_first_of("+#") != std::string::npos || v.front() == '/' || v.back() == '/' ||
            v.find('\0') != std::string::npos) {
            Fail(e.line, e.key + ": " + Quote(v) +
                             " is no topic prefix (no '+', '#', or '/' at either end)");
            return false;
        }
        return true;
    }
    void Unknown(const Entry& e, const Section& s, const char* known) {
        Fail(e.line, "unknown key " + Quote(e.key) + " in [" + s.name + "] (known: " + known + ")");
    }

    void Mqtt(const Section& s, MqttConfig& m);
    void Prometheus(const Section& s, PrometheusConfig& p);
    void Line(const Section& s, LineConfig& l, std::map<std::string, int>& names);

private:
    std::string file_;
    std::vector<std::pair<int, std::string>> errors_;  // line (INT_MAX: none), message
};

// Each refused header sets skipping, so the keys under it are dropped without further errors. Keys
// before the first header are reported once each. A repeated key keeps its first value. Every
// returned section has a known, unique name.
std::vector<Section> Reader::Split(std::string_view text) {
    std::vector<Section> sections;
    std::map<std::string, int> seen;  // section name -> its line
    Section* current = nullptr;
    bool skipping = false;  // keys of a section already refused
    std::map<std::string, int> keys;
    int lineNo = 0;
    // The lineNo == 0 test runs the loop at least once, even for empty text. Text that ends in
    // '\n' ends the loop without an extra empty line.
    while (!text.empty() || lineNo == 0) {
        ++lineNo;
        const std::size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        const std::string_view line = Trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            const std::string_view body = StripComment(line);
            current = nullptr;
            skipping = true;
            keys.clear();
            // body starts with '[', so it is never empty and back() is valid.
            if (body.back() != ']') {
                Fail(lineNo, Quote(line) + ": a section header ends with ']'");
                continue;
            }
            const std::string name(Trim(body.substr(1, body.size() - 2)));
            const bool known = name == "mqtt" || name == "prometheus" ||
                               (name.starts_with("line.") && IsPlainName(name.substr(5)));
            if (!known) {
                Fail(lineNo, name.starts_with("line.")
                                 ? "section " + Quote(name) +
                                       ": a line's name takes letters, digits, '-' and '_' (up "
                                       "to 64)"
                                 : "unknown section " + Quote(name) +
                                       " (known: [mqtt], [prometheus], [line.NAME])");
                continue;
            }
            if (const auto it = seen.find(name); it != seen.end()) {
                Fail(lineNo,
                     "[" + name + "] again (first on line " + std::to_string(it->second) + ")");
                continue;
            }
            seen.emplace(name, lineNo);
            sections.push_back({name, lineNo, {}});
            current = &sections.back();
            skipping = false;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            Fail(lineNo, Quote(line) + " is neither [section] nor key = value");
            continue;
        }
        const std::string key(Trim(line.substr(0, eq)));
        if (key.empty()) {
            Fail(lineNo, Quote(line) + ": no key before '='");
            continue;
        }
        if (current == nullptr) {
            if (!skipping) {
                Fail(lineNo, "key " + Quote(key) + " before any [section]");
            }
            continue;
        }
        if (const auto it = keys.find(key); it != keys.end()) {
            Fail(lineNo, Quote(key) + " given again in [" + current->name + "] (first on line " +
                             std::to_string(it->second) + ")");
            continue;
        }
        keys.emplace(key, lineNo);
        // The key is taken up to the first '='. Anything after it, including further '='
        // characters, belongs to the value.
        current->entries.push_back({key, std::string(StripComment(line.substr(eq + 1))), lineNo});
    }
    return sections;
}

void Reader::Mqtt(const Section& s, MqttConfig& m) {
    m.enabled = true;
    // The empty key records the section's own line, alongside the line of each key.
    m.keyLines[""] = s.line;
    for (const Entry& e : s.entries) {
        m.keyLines[e.key] = e.line;
        if (e.key == "host") {
            if (NonEmpty(e)) {
                m.host = e.value;
            }
        } else if (e.key == "port") {
            // An invalid number leaves the previous value in place; Whole has already recorded the
            // error.
            m.port = static_cast<int>(Whole(e, 1, 65535).value_or(m.port));
        } else if (e.key == "prefix") {
            if (TopicLevel(e)) {
                m.prefix = e.value;
            }
        } else if (e.key == "discovery_prefix") {
            if (TopicLevel(e)) {
                m.discoveryPrefix = e.value;
            }
        } else if (e.key == "client_id") {
            if (NonEmpty(e)) {
                m.clientId = e.value;
            }
        } else if (e.key == "username") {
            if (NonEmpty(e)) {
                m.username = e.value;
            }
        } else if (e.key == "password") {
            // A password written in the file is refused outright; only password_file is accepted.
            Fail(e.line,
                 "password: give password_file = PATH instead (the password stays out "
                 "of this file)");
        } else if (e.key == "password_file") {
            if (NonEmpty(e)) {
                m.passwordFile = e.value;
            }
        } else if (e.key == "tls") {
            m.tls = OnOff(e).value_or(m.tls);
        } else if (e.key == "ca_file") {
            if (NonEmpty(e)) {
                m.caFile = e.value;
            }
        } else if (e.key == "keepalive") {
            m.keepaliveS = static_cast<int>(Whole(e, 5, 65535).value_or(m.keepaliveS));
        } else {
            Unknown(e, s,
                    "host, port, prefix, discovery_prefix, client_id, username, password_file, "
                    "tls, ca_file, keepalive");
        }
    }
    // This check runs after all keys are read, so the order of username and password_file in the
    // section does not matter.
    if (!m.passwordFile.empty() && m.username.empty()) {
        Fail(s.line, "[mqtt] has password_file but no username");
    }
}

void Reader::Prometheus(const Section& s, PrometheusConfig& p) {
    for (const Entry& e : s.entries) {
        if (e.key != "listen") {
            Unknown(e, s, "listen");
            continue;
        }
        if (e.value == "off") {
            p.enabled = false;
            continue;
        }
        // The last colon is the one taken, so an IPv6 address may contain colons: "[::1]:9184"
        // gives host "::1" and port 9184. "9184" alone has no colon, and ":9184" has an empty
        // host; both are refused.
        const std::size_t colon = e.value.rfind(':');
        std::string host = colon == std::string::npos ? std::string() : e.value.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);  // [::1]:9184
        }
        const auto port = colon == std::string::npos
                              ? std::nullopt
                              : device::ReadWhole(e.value.substr(colon + 1), 0, 65535);
        if (host.empty() || !port) {
            Fail(e.line, "listen: " + Quote(e.value) +
                             " is not HOST:PORT (port 0 to 65535; [::1]:9184 for IPv6) nor off");
            continue;
        }
        // Split refuses a repeated key, so only one listen entry reaches this point per section.
        p.enabled = true;
        p.sourceLine = e.line;
        p.host = host;
        p.port = static_cast<int>(*port);
    }
}

void Reader::Line(const Section& s, LineConfig& l, std::map<std::string, int>& names) {
    l.name = s.name.substr(5);
    l.sourceLine = s.line;
    std::map<int, const ModuleConfig*> stations;
    std::vector<ModuleConfig> modules;
    // This flag is set even for a faulty module key, so a line whose only module key was wrong
    // does not also get the "has no module" error.
    bool moduleKey = false;  // a module key, even a faulty one (already reported)
    for (const Entry& e : s.entries) {
        if (e.key == "port") {
            if (NonEmpty(e)) {
                l.port = e.value;
                l.portLine = e.line;
            }
        } else if (e.key == "baud") {
            // A rejected baud becomes 9600 rather than keeping the earlier value. The same happens
            // with parity (None) and stop_bits (1).
            l.line.baud = static_cast<std::int32_t>(Whole(e, kMinBaud, kMaxBaud).value_or(9600));
        } else if (e.key == "parity") {
            const auto p = device::ParseParity(e.value);
            if (!p) {
                Fail(e.line, "parity: " + Quote(e.value) + " is none of none, odd and even");
            }
            l.line.parity = p.value_or(device::Parity::None);
        } else if (e.key == "stop_bits") {
            l.line.stopBits = static_cast<int>(Whole(e, 1, 2).value_or(1));
        } else if (e.key == "interval") {
            l.intervalS = Number(e, 0, 86400, "0 to 86400 (seconds)").value_or(l.intervalS);
        } else if (e.key == "timeout") {
            l.timeoutMs = static_cast<int>(Whole(e, 1, kMaxTimeoutMs).value_or(l.timeoutMs));
        } else if (e.key == "retries") {
            l.retries = static_cast<int>(Whole(e, 0, kMaxRetries).value_or(l.retries));
        } else if (e.key.starts_with("module.")) {
            moduleKey = true;
            // The part after "module." must be a whole number from 1 to 247; "module.3" names
            // station 3.
            const auto station = device::ReadWhole(std::string_view(e.key).substr(7), 1, 247);
            if (!station) {
                Fail(e.line, Quote(e.key) +
                                 ": the station after 'module.' is a whole number "
                                 "from 1 to 247");
                continue;
            }
            const std::string_view value = e.value;
            const std::size_t comma = value.find(',');
            ModuleConfig m;
            m.station = static_cast<int>(*station);
            m.name = std::string(Trim(value.substr(0, comma)));
            // Without a comma the place is empty: "Pump" gives the name "Pump" and no place.
            m.place = comma == std::string_view::npos ? std::string()
                                                      : std::string(Trim(value.substr(comma + 1)));
            m.sourceLine = e.line;
            if (!IsPlainName(m.name)) {
                Fail(e.line, e.key + ": the module's name " + Quote(m.name) +
                                 " takes letters, digits, '-' and '_' (up to 64); "
                                 "module.STATION = NAME, PLACE");
                continue;
            }
            bool clash = false;
            // A station must be unique within this line. The names map checks module names across
            // every line parsed so far, and it is filled only by modules that passed every check.
            for (const ModuleConfig& other : modules) {
                if (other.station == m.station) {
                    Fail(e.line, "station " + std::to_string(m.station) + " is already module '" +
                                     other.name + "' (line " + std::to_string(other.sourceLine) +
                                     ") on line." + l.name);
                    clash = true;
                    break;
                }
            }
            if (clash) {
                continue;
            }
            if (const auto it = names.find(m.name); it != names.end()) {
                Fail(e.line, "module name '" + m.name + "' is already used on line " +
                                 std::to_string(it->second));
                continue;
            }
            names.emplace(m.name, e.line);
            modules.push_back(std::move(m));
        } else {
            Unknown(e, s,
                    "port, baud, parity, stop_bits, interval, timeout, retries, "
                    "module.STATION");
        }
    }
    if (l.port.empty()) {
        Fail(s.line, "[" + s.name + "] has no port (port = COM3, /dev/ttyUSB0, tcp://HOST:PORT)");
    }
    if (!moduleKey) {
        Fail(s.line, "[" + s.name + "] has no module (module.STATION = NAME, PLACE)");
    }
    l.modules = std::move(modules);
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, '-' and '_'; any other byte fails, including non-ASCII
// ones.
bool IsPlainName(std::string_view name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

ConfigResult ParseConfig(std::string_view text, const std::string& fileName) {
    Reader reader(fileName);
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);  // a byte order mark some editors write
    }
    const std::vector<Section> sections = reader.Split(text);
    Config config;
    std::map<std::string, int> names;  // module name -> its line
    // Pointers into config.lines are taken only after the loop above has finished every push_back,
    // so they stay valid.
    std::map<std::string, const LineConfig*> ports;
    config.lines.reserve(sections.size());
    for (const Section& s : sections) {
        if (s.name == "mqtt") {
            reader.Mqtt(s, config.mqtt);
        } else if (s.name == "prometheus") {
            reader.Prometheus(s, config.prometheus);
        } else {
            LineConfig line;
            reader.Line(s, line, names);
            config.lines.push_back(std::move(line));
        }
    }
    // Lines without a port are skipped because Line has already reported them. The error for a
    // second user names the first line that claimed the port.
    for (const LineConfig& line : config.lines) {
        if (line.port.empty()) {
            continue;
        }
        if (const auto it = ports.find(line.port); it != ports.end()) {
            reader.Fail(line.portLine, "port " + Quote(line.port) + " is already line." +
                                           it->second->name + "'s (line " +
                                           std::to_string(it->second->portLine) + ")");
        } else {
            ports.emplace(line.port, &line);
        }
    }
    // The no-line error is added only when no other error was recorded, since a refused header
    // would explain the missing line anyway.
    if (config.lines.empty() && !reader.Failed()) {
        reader.Fail(0, "no [line.NAME] section: nothing to poll");
    }
    ConfigResult result;
    result.errors = reader.TakeErrors();
    // The partial config is copied before the move, so it is filled even when errors refuse the
    // result.
    result.partial = config;
    if (result.errors.empty()) {
        result.config = std::move(config);
    }
    return result;
}

// Reads N from "FILE:N: ..." as Fail writes it. "a.conf:12: x" gives 12. A file-level error like
// "a.conf: x" has no second colon and gives 0, as does any N that ReadWhole rejects between 1 and
// 2^30.
int ErrorLine(std::string_view error, const std::string& fileName) {
    if (!error.starts_with(fileName) || error.size() <= fileName.size() ||
        error[fileName.size()] != ':') {
        return 0;
    }
    error.remove_prefix(fileName.size() + 1);
    const std::size_t colon = error.find(':');
    if (colon == std::string_view::npos) {
        return 0;
    }
    return static_cast<int>(device::ReadWhole(error.substr(0, colon), 1, 1 << 30).value_or(0));
}

void MergeErrors(std::vector<std::string>& errors, std::vector<std::string> more,
                 const std::string& fileName) {
    errors.insert(errors.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    // The file's own errors (no line) last, as the reader lists them.
    const auto key = [&](const std::string& e) {
        const int line = ErrorLine(e, fileName);
        return line > 0 ? line : std::numeric_limits<int>::max();
    };
    std::stable_sort(errors.begin(), errors.end(),
                     [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                           std::string* why) {
    // The lambda reads errno when it is called, which is before the Closer closes the handle, so
    // the close cannot change the reported reason.
    const auto systems = [why] {
        *why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return std::nullopt;
    };
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check then refuses.
    // O_NOCTTY stops a terminal from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return systems();
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return systems();
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return std::nullopt;
    }
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
        *why = tooLarge;
        return std::nullopt;
    }
    // Sized to the file as it stands (a buffer of maxBytes would be touched whole, 1 MiB for a
    // configuration of a few hundred bytes) and grown should the file grow meanwhile: at most
    // one byte more than maxBytes is read.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    // The buffer starts one byte past the file's size. A file that has not changed is read whole,
    // and the next read returns 0. With maxBytes 1000 and a 10-byte file, the buffer holds 11
    // bytes.
    std::size_t have = 0;
    while (true) {
        if (have == text.size()) {
            // Once have exceeds maxBytes, reading stops and the result is "larger than" below.
            // Doubling is capped at maxBytes + 1, so a growing file is never read past that.
            if (text.size() > maxBytes) {
                break;
            }
            text.resize(std::min(text.size() * 2, maxBytes + 1));
        }
        const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        // A read cut short by a signal is retried instead of being reported as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return systems();
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    if (have > maxBytes) {
        *why = tooLarge;
        return std::nullopt;
    }
    text.resize(have);
    return text;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string* why) {
    std::optional<std::string> text = ReadRegularFile(path, kMaxPasswordFileBytes, why);
    if (!text) {
        return std::nullopt;
    }
    // Only an empty file is refused. A file whose first line is empty yields an empty string.
    if (text->empty()) {
        *why = "is empty";
        return std::nullopt;
    }
    // Only the first line counts; a trailing '\r' from a CRLF file is dropped.
    std::string line = text->substr(0, text->find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

ConfigResult LoadConfig(const std::string& path) {
    std::string why;
    const std::optional<std::string> text = ReadRegularFile(path, kMaxConfigBytes, &why);
    if (!text) {
        // Without a config, the result holds one file-level error. A file that is too large also
        // gets "; not a configuration" appended.
        return {std::nullopt,
                {path + ": " + why + (why.starts_with("larger") ? "; not a configuration" : "")},
                {}};
    }
    // A file that reads as empty reaches ParseConfig, which reports that there is no [line.NAME]
    // section.
    return ParseConfig(*text, path);
}

}  // namespace tvm::serve
