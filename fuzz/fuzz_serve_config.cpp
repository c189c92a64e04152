// Feeds arbitrary text to the reader of tvm84h serve's configuration. Properties checked:
//   - a configuration comes back exactly when there is no error, and then has at least one
//     line, each with a port and a module, stations 1 to 247 unique on their line, and module
//     names unique and plain;
//   - every error names the file, and a line of the text when it names one;
//   - at most kMaxErrors + 1 messages, however many faults.
// Run with -max_len=65536 and a -timeout: a reader slower than linear shows up as a timeout.
#include "config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto r = tvm::serve::ParseConfig(text, "f.ini");
    if (r.config.has_value() == !r.errors.empty()) {
        std::abort();
    }
    std::size_t lines = 1;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    if (r.errors.size() > 51) {
        std::abort();
    }
    for (const std::string& e : r.errors) {
        if (!e.starts_with("f.ini: ") && !e.starts_with("f.ini:")) {
            std::abort();
        }
        if (e.size() > 6 && e[6] != ' ') {
            const std::size_t n = std::stoul(e.substr(6));
            if (n == 0 || n > lines) {
                std::abort();
            }
        }
    }
    if (!r.config) {
        return 0;
    }
    if (r.config->lines.empty()) {
        std::abort();
    }
    std::set<std::string> names;
    for (const auto& line : r.config->lines) {
        if (line.port.empty() || line.modules.empty()) {
            std::abort();
        }
        std::set<int> stations;
        for (const auto& m : line.modules) {
            if (m.station < 1 || m.station > 247 || !stations.insert(m.station).second ||
                !names.insert(m.name).second || !tvm::serve::IsPlainName(m.name)) {
                std::abort();
            }
        }
    }
    return 0;
}
